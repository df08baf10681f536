#include "app/connection/kernel_check.h"

#include <string.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"

namespace zorv_cli_lib::kernel_check {

namespace {

bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// Decodes one scalar value at `pos` of valid UTF-8; returns it and advances `pos`.
char32_t decode_at(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(pos + i) & 0x3F);
  pos += length;
  return value;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_at(text, next))) break;
    begin = next;
  }
  text.remove_prefix(begin);
  while (!text.empty()) {
    // Step back to the start of the last scalar value.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (!is_white_space(decode_at(text, pos))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string signal_name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : std::string("unknown signal");
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte, as the UTF-8 definition (RFC 3629)
    // gives them; each invalid maximal subpart becomes one U+FFFD.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t valid = length == 0 ? 0 : 1;
    if (length != 0) {
      while (valid < length && i + valid < bytes.size()) {
        unsigned char next = byte(i + valid);
        unsigned char lo = valid == 1 ? low : 0x80;
        unsigned char hi = valid == 1 ? high : 0xBF;
        if (next < lo || next > hi) break;
        ++valid;
      }
    }
    if (length != 0 && valid == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += valid == 0 ? 1 : valid;
    }
  }
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return text.substr(0, pos);
}

std::string describe_exit(std::optional<int> code, std::optional<int> signal) {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) return fmt::format("signal: {} ({})", *signal, signal_name(*signal));
  return "exit status: unknown";
}

std::optional<std::filesystem::path> find_binary(const std::filesystem::path& preferred,
                                                 const std::filesystem::path& folder) {
  if (names_regular_file(preferred)) return preferred;
  if (const char* named = std::getenv(std::string(kCoreVariable).c_str()); named != nullptr) {
    std::filesystem::path path(named);
    if (names_regular_file(path)) return path;
  }
  std::filesystem::path in_folder = folder / "bin" / "sing-box";
  if (!folder.empty() && names_regular_file(in_folder)) return in_folder;
  return std::nullopt;
}

CheckOutcome check(const std::filesystem::path& preferred, const std::filesystem::path& folder,
                   const std::filesystem::path& config, std::chrono::milliseconds timeout) {
  std::optional<std::filesystem::path> core = find_binary(preferred, folder);
  if (!core) return CheckOutcome::unavailable();

  base::Command command;
  command.argv = {core->string(), "check", "-c", config.string()};
  command.out = base::Stdio::pipe();
  command.err = base::Stdio::pipe();
  auto output = base::run(command, timeout);
  if (!output) {
    if (output.error().kind == base::ErrorKind::kTimedOut) {
      return CheckOutcome::failed(std::string(kTimeoutText));
    }
    return CheckOutcome::failed(fmt::format(fmt::runtime(kCannotRunFormat), output.error().text()));
  }
  if (output->status.success()) return CheckOutcome::passed();

  std::string err = lossy_utf8(output->err);
  std::string text(trim(err));
  if (text.empty()) {
    std::string out = lossy_utf8(output->out);
    text = std::string(trim(out));
  }
  if (text.empty()) {
    text = fmt::format(fmt::runtime(kExitCodeFormat),
                       describe_exit(output->status.code, output->status.signal));
  }
  return CheckOutcome::failed(std::string(first_chars(text, kMaxFailureChars)));
}

std::future<CheckOutcome> check_async(base::Runtime& runtime, std::filesystem::path preferred,
                                      std::filesystem::path folder, std::filesystem::path config) {
  return runtime.spawn_blocking(
      [preferred = std::move(preferred), folder = std::move(folder), config = std::move(config)] {
        return check(preferred, folder, config);
      });
}

}  // namespace zorv_cli_lib::kernel_check
