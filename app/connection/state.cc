/*
 * Turns a connection state into JSON and a start time into an uptime. A snapshot is serialized by
 * visiting its variant, which writes its own keys first, and then adding three keys that are
 * present whatever the variant. An uptime comes from parsing the text strictly into UTC seconds
 * plus nanoseconds and subtracting that from the caller's `now`. Nothing is kept between calls,
 * and text that does not parse yields an empty optional.
 */
#include "app/connection/state.h"

#include <charconv>
#include <chrono>

namespace zorv_cli_lib::connection {
namespace {

// Visitor with one overload for each alternative, so a new variant without its own overload fails
// to compile. It writes through a reference, which is why const operators can fill the caller's
// object.
struct Overloaded {
  base::ordered_json& out;
  void operator()(const Idle&) const { out["state"] = "idle"; }
  void operator()(const Connecting& s) const {
    out["state"] = "connecting";
    out["config_id"] = s.config_id;
  }
  void operator()(const Connected& s) const {
    out["state"] = "connected";
    out["config_id"] = s.config_id;
    out["pid"] = s.pid;
    // An empty `since` leaves the key out, whereas a missing node below still writes its key as
    // null.
    if (!s.since.empty()) out["since"] = s.since;
    out["node"] = s.node ? base::ordered_json(*s.node) : base::ordered_json(nullptr);
  }
  void operator()(const Disconnecting&) const { out["state"] = "disconnecting"; }
  void operator()(const Failed& s) const {
    out["state"] = "failed";
    out["code"] = s.code;
    out["message"] = s.message;
    out["reason"] = s.reason;
    out["hint"] = s.hint;
  }
};

template <typename T>
base::ordered_json optional_json(const std::optional<T>& value) {
  return value ? base::ordered_json(*value) : base::ordered_json(nullptr);
}

// Reads exactly `count` digits, refusing signs and spaces. `out` is written only on success. The
// callers ask for at most four digits, so `value` cannot overflow.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
  // Counts years from March, which puts the leap day last; January and February belong to the year
  // before. For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 584388 + 135080 -
  // 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: January of year 0 gives y=-1, era=-1 and yoe=399, where
  // plain division would leave yoe at -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days before the month, counted from March: 0 for March, 155/5=31 for April, 308/5=61 for May.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM); "t", "z" and a space
// separator are accepted as the RFC allows. Whole seconds since the epoch, fraction dropped
// toward zero relative to the instant.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test runs before any direct index: 20 is 19 characters up to the seconds plus at
  // least a "Z", so s[4] to s[16] exist.
  if (!read_digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !read_digits(s, 5, 2, month) ||
      s[7] != '-' || !read_digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !read_digits(s, 11, 2, hour) || s[13] != ':' || !read_digits(s, 14, 2, minute) ||
      s[16] != ':' || !read_digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 admits a leap second; 23:59:60 counts as the following midnight. Checking the month
  // here also keeps the table index below in range.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first fraction digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine
    // digits the scale is 0: further digits are consumed but add nothing.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The colon is read only after its position is known to exist; the short-circuit order
    // matters.
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Local time minus offset is UTC: 01:00 at +02:00 has offset 7200 and becomes 23:00 the day
    // before.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::int64_t seconds =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return std::make_pair(seconds, nanos);
}

}  // namespace

// The table is indexed by the variant's position, so its order must follow `ConnectionState`, and
// its words must match the "state" values written by `Overloaded`.
std::string_view state_name(const ConnectionState& state) {
  static constexpr std::string_view kNames[] = {"idle", "connecting", "connected", "disconnecting",
                                                "failed"};
  return kNames[state.index()];
}

base::ordered_json ConnectionSnapshot::to_json() const {
  base::ordered_json out = base::ordered_json::object();
  // Runs first because the object keeps insertion order: "state" and the variant's keys precede
  // the common ones.
  std::visit(Overloaded{out}, state);
  out["uptime_seconds"] = optional_json(uptime_seconds);
  out["selected_node"] = optional_json(selected_node);
  out["proxy_endpoint"] = optional_json(proxy_endpoint);
  return out;
}

std::optional<std::uint64_t> seconds_since_rfc3339(std::string_view since,
                                                   std::chrono::system_clock::time_point now) {
  auto parsed = parse_rfc3339(since);
  if (!parsed) return std::nullopt;
  std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Subtracts in nanoseconds and truncates last, so a start 3600.5 s ago gives 3600.
  std::int64_t diff_ns = now_ns - (parsed->first * 1000000000 + parsed->second);
  // A start in the future must stop here, since a negative value cast to unsigned would become a
  // huge uptime.
  if (diff_ns < 0) return 0;
  return static_cast<std::uint64_t>(diff_ns / 1000000000);
}

}  // namespace zorv_cli_lib::connection
