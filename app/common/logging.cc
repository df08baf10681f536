/*
 * Turns log records into lines of one file per local day and removes the files of days past
 * keeping. init prepares the folder and installs a sink that passes each record to a Logger, whose
 * FileWriter formats it with format_line and works through DailyFiles for the path, the opening
 * and the rotation. DailyFiles remembers the date of the last path it handed out, so path_for has
 * to run before make_room. The names built by log_path_for and rotated_path_for are the ones
 * cleanup_old_logs reads back, so the two sides must change together.
 */
#include "app/common/logging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <system_error>
#include <utility>

namespace zorv_cli_lib::logging {

namespace {

constexpr std::string_view kPrefix = "app-";
constexpr std::string_view kSuffix = ".log";
// The process's umask is taken off this mode when the file is created.
constexpr mode_t kLogFileMode = 0666;

// Zero padding makes the file names sort by date as plain text.
std::string date_text(Date date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// One run of digits as a number; false when there is none or it is longer than `max_digits`.
bool take_number(std::string_view& text, std::size_t max_digits, int& out) {
  // The whole run is counted before it is converted, so a run that is too long is refused and not
  // split: "013" with a limit of 2 fails instead of giving 01 and leaving "3".
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > max_digits) return false;
  // The callers allow at most six digits, which fit an int, so the conversion cannot overflow.
  std::from_chars(text.data(), text.data() + digits, out);
  text.remove_prefix(digits);
  return true;
}

// "%Y-%m-%d" as a calendar date; nullopt for anything else, trailing text included.
std::optional<Date> parse_date(std::string_view text) {
  int year = 0;
  int month = 0;
  int day = 0;
  if (!take_number(text, 6, year) || text.empty() || text.front() != '-') return std::nullopt;
  text.remove_prefix(1);
  // One digit is enough here and for the day, so "2024-5-3" is read as the same date as
  // "2024-05-03".
  if (!take_number(text, 2, month) || text.empty() || text.front() != '-') return std::nullopt;
  text.remove_prefix(1);
  if (!take_number(text, 2, day) || !text.empty()) return std::nullopt;
  const Date date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                  std::chrono::day(static_cast<unsigned>(day))};
  // Catches numbers that are well formed but name no day, such as month 13 or 30 February.
  if (!date.ok()) return std::nullopt;
  return date;
}

// The message as one line. Messages carry outside text (a profile id the page sent, a peer's
// failure text); a line break or terminal control in it would otherwise let that text forge
// records of its own or rewrite what a reader's terminal shows. Tabs are plain spacing.
std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    // Where char is signed, the bytes of UTF-8 text would be negative and pass the "below 0x20"
    // test; unsigned, they are 0x80 and up and are copied as they are.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      // An escape character, for example, comes out as the four characters \x1b.
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Date local_date(std::chrono::system_clock::time_point when) {
  const std::tm local = base::local_tm(when);
  // The C fields count years from 1900 and months from 0: May 2024 arrives as 124 and 4.
  return Date{std::chrono::year(local.tm_year + 1900),
              std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
              std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

std::filesystem::path log_path_for(const std::filesystem::path& dir, Date date) {
  return dir / (std::string(kPrefix) + date_text(date) + std::string(kSuffix));
}

// The piece number follows the date after a dot, which lets cleanup find the date by cutting at
// the first dot.
std::filesystem::path rotated_path_for(const std::filesystem::path& dir, Date date, int n) {
  return dir /
         (std::string(kPrefix) + date_text(date) + "." + std::to_string(n) + std::string(kSuffix));
}

std::string format_line(std::chrono::system_clock::time_point when, base::log::Level level,
                        std::string_view target, std::string_view message) {
  const std::tm local = base::local_tm(when);
  // Rounding down, not toward zero, keeps the part within 0 to 999 even for moments before 1970.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          when - std::chrono::floor<std::chrono::seconds>(when))
                          .count();
  // Levels are padded to five characters so that targets line up. Only the message goes through
  // one_line; the target is written as given.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {:<5} {} {}\n",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, millis, base::log::level_name(level), target,
                     one_line(message));
}

std::size_t cleanup_old_logs(const std::filesystem::path& dir, int days_to_keep,
                             base::Clock& clock) {
  const std::chrono::sys_days today{local_date(clock.wall_now())};
  // Today counts as one of the kept days: with 7 on 10 May the cutoff is 4 May, and 3 May is the
  // newest day deleted. Zero or a negative count is treated as 1, so today's files stay.
  const Date cutoff{today - std::chrono::days(std::max(days_to_keep, 1) - 1)};
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  // A missing or unreadable folder means there is nothing to delete.
  if (error) return 0;
  std::size_t deleted = 0;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    std::string_view middle(name);
    middle = middle.substr(kPrefix.size(), middle.size() - kPrefix.size() - kSuffix.size());
    // Drops a piece number: "2024-05-03.1" becomes "2024-05-03". Without a dot, find gives npos
    // and the text stays whole.
    middle = middle.substr(0, middle.find('.'));
    const std::optional<Date> date = parse_date(middle);
    // A name without a valid date is left alone, even with the right prefix and suffix.
    if (!date || *date >= cutoff) continue;
    if (::unlink(entry.path().c_str()) == 0) ++deleted;
  }
  return deleted;
}

namespace {

// One file per local day; a full file is rotated to ".1" (and ".1" to ".2"), and moving to a
// new day deletes the files of days past keeping.
class DailyFiles final : public base::log::FilePolicy {
 public:
  DailyFiles(std::filesystem::path dir, std::shared_ptr<base::Clock> clock)
      : m_dir(std::move(dir)), m_clock(std::move(clock)) {}

  std::filesystem::path path_for(std::chrono::system_clock::time_point when) override {
    m_date = local_date(when);
    return log_path_for(m_dir, m_date);
  }

  base::UniqueFd open(const std::filesystem::path& path, bool moved) override {
    // Runs before the new day's file is opened, so old files go even if the opening then fails.
    if (moved) cleanup_old_logs(m_dir, kKeepDays, *m_clock);
    base::Result<base::UniqueFd> fd =
        base::open_fd(path, O_WRONLY | O_CREAT | O_APPEND, kLogFileMode);
    return fd ? std::move(fd).value() : base::UniqueFd();
  }

  // The order matters: the oldest piece goes first, then ".1" becomes ".2", then the full file
  // becomes ".1". Any other order would overwrite a piece still to be kept. A piece that does not
  // exist yet only makes its call fail, which is ignored. The names use m_date, not the clock, so
  // they match the file being written even if midnight has just passed.
  void make_room(const std::filesystem::path& path) override {
    ::unlink(rotated_path_for(m_dir, m_date, 2).c_str());
    ::rename(rotated_path_for(m_dir, m_date, 1).c_str(),
             rotated_path_for(m_dir, m_date, 2).c_str());
    ::rename(path.c_str(), rotated_path_for(m_dir, m_date, 1).c_str());
  }

 private:
  std::filesystem::path m_dir;
  std::shared_ptr<base::Clock> m_clock;
  Date m_date;  // of the last path handed out, which is the file being written
};

}  // namespace

Logger::Logger(std::filesystem::path dir, const std::shared_ptr<base::Clock>& clock)
    : m_writer(base::log::FileWriterOptions{.format = format_line,
                                            .max_size = kMaxFileSize,
                                            .max_level = base::log::Level::kInfo,
                                            .reopen = base::log::Reopen::kRetry},
               std::make_unique<DailyFiles>(std::move(dir), clock), clock) {}

// Levels grow from error to trace, so "at most info" means info or more severe. The limit must
// match max_level in the constructor, which does the actual dropping.
bool Logger::enabled(base::log::Level level) { return level <= base::log::Level::kInfo; }

void Logger::log(base::log::Level level, std::string_view target, std::string_view message) {
  m_writer.log(level, target, message);
}

std::filesystem::path Logger::current_path() { return m_writer.current_path(); }

std::optional<std::filesystem::path> init(const std::filesystem::path& data_dir,
                                          const std::shared_ptr<base::Clock>& clock) {
  static std::mutex installed_mutex;
  static bool installed = false;
  // Held to the end, so two threads calling init cannot both find the log not installed.
  std::lock_guard guard(installed_mutex);
  if (installed) return std::nullopt;

  const std::filesystem::path dir = data_dir / kLogsDir;
  std::error_code ignored;
  // A failure here is not reported: the path is still returned, and the writer tries to open the
  // file again with later records.
  std::filesystem::create_directories(dir, ignored);
  cleanup_old_logs(dir, kKeepDays, *clock);
  auto logger = std::make_shared<Logger>(dir, clock);
  std::filesystem::path path = logger->current_path();

  // The sink owns a share of the logger, which therefore lives as long as the sink is installed.
  // What set_sink returns is the only sign that another sink was there.
  base::log::Sink previous = base::log::set_sink(
      [logger](base::log::Level level, std::string_view target, std::string_view message) {
        logger->log(level, target, message);
      });
  if (previous) {
    // Someone else's sink was there first: put it back and leave everything as it was.
    base::log::set_sink(std::move(previous));
    // installed is still false, so a later call can succeed once the other sink is gone.
    return std::nullopt;
  }
  installed = true;
  return path;
}

}  // namespace zorv_cli_lib::logging
