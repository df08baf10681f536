/*
 * Streams a profile over HTTP and turns the exchange into one FetchOutcome. The handler sees the
 * status first and lets it decide how much of the body is kept; its size flags and buffers are
 * what fetch_profile reads once the stream call has returned. Statuses 401, 403 and 429 are
 * answered from the head alone, 200 must pass the size, transport and UTF-8 checks in that order,
 * and other statuses become a message with an optional excerpt.
 */
#include "app/profiles/fetch.h"

#include <fmt/format.h>

#include <charconv>

#include "base/utf8.h"

namespace zorv_cli_lib::fetch {

namespace {

constexpr std::string_view kTimedOut = "同步超时";
constexpr std::string_view kCannotConnect = "连不上服务器";
constexpr std::string_view kRequestFailed = "网络请求失败";
// Takes the declared length, then the cap. The streamed variant names only the cap, because the
// full length is unknown when reading stops.
constexpr std::string_view kDeclaredTooLarge = "配置过大（{} 字节，上限 {}）";
constexpr std::string_view kStreamedTooLarge = "配置过大（超过 {} 字节上限）";
constexpr std::string_view kNotUtf8 = "服务器返回的内容不是 UTF-8 文本";
constexpr std::string_view kHttpFailed = "同步失败（HTTP {}）";
constexpr std::string_view kExcerptSeparator = "：";

// Reads the answer as the status decides: the 200 body up to the cap (refusing a longer
// declared length before reading anything), the first kErrorBodyKept bytes of another
// answer for an excerpt, nothing for 401, 403 and 429.
class ProfileHandler final : public ResponseHandler {
 public:
  Flow on_head(const ResponseHead& head) override {
    m_status = head.status;
    if (m_status == 200) {
      auto declared = head.content_length();
      // The cap itself is allowed: 524288 passes and 524289 is refused. An answer that declares no
      // length is limited in on_body instead.
      if (declared && *declared > kBodyCap) {
        m_declared_too_large = declared;
        return Flow::kStop;
      }
      return Flow::kContinue;
    }
    if (m_status == 401 || m_status == 403 || m_status == 429) return Flow::kStop;
    // The buffer starts with no room, so it has to be sized here, before the first chunk of an
    // error body arrives.
    m_kept = CappedBuffer(kErrorBodyKept, kErrorBodyKept);
    return Flow::kContinue;
  }

  Flow on_body(std::string_view chunk) override {
    if (m_status == 200) {
      // A refused append means the body would pass the cap. The flag keeps the reason for
      // fetch_profile.
      if (!m_body.append(chunk)) {
        m_streamed_too_large = true;
        return Flow::kStop;
      }
      return Flow::kContinue;
    }
    m_kept.append_truncating(chunk);
    return m_kept.room() == 0 ? Flow::kStop : Flow::kContinue;
  }

  std::optional<std::uint64_t> declared_too_large() const { return m_declared_too_large; }
  bool streamed_too_large() const { return m_streamed_too_large; }
  CappedBuffer& body() { return m_body; }
  const CappedBuffer& kept() const { return m_kept; }

 private:
  int m_status = 0;
  std::optional<std::uint64_t> m_declared_too_large;
  bool m_streamed_too_large = false;
  CappedBuffer m_body{kInitialBodyBuffer, kBodyCap};
  CappedBuffer m_kept{0, 0};
};

// The first line with text of an error body, trimmed and cut; nothing when the kept bytes
// are not UTF-8 or hold no text.
std::optional<std::string> excerpt(std::string_view kept) {
  // The kept bytes are checked as a whole, so a character split by the 2048-byte cut drops the
  // excerpt even when the first line is intact.
  if (!base::is_valid_utf8(kept)) return std::nullopt;
  while (!kept.empty()) {
    auto newline = kept.find('\n');
    // On the last line find gives npos, and substr then takes all that remains.
    std::string_view line = kept.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim_unicode_space(line);
    if (!line.empty()) return std::string(base::utf8_prefix(line, kExcerptCodePoints));
    if (newline == std::string_view::npos) break;
    kept.remove_prefix(newline + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string network_message(const HttpError& error) {
  switch (error.kind) {
    case ErrorKind::kTimeout:
      return std::string(kTimedOut);
    case ErrorKind::kConnect:
      return std::string(kCannotConnect);
    default:
      return std::string(kRequestFailed);
  }
}

std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    // As unsigned, bytes from 128 up compare above 126 whether or not char is signed. Checking
    // before the trim also refuses Unicode blanks that the trim would accept.
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 || byte > 126) && c != '\t') return std::nullopt;
  }
  std::string_view text = base::trim_unicode_space(*value);
  // Removes one sign only: "++1" leaves "+1", which from_chars does not read.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Reading must reach the end, so "1.5" fails at the point; a number past 64 bits fails through
  // ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

FetchOutcome fetch_profile(const Client& client, const subscription_url::SubscriptionUrl& link,
                           const std::stop_token& stop, std::chrono::milliseconds timeout) {
  Request request;
  request.url = link.request_url();
  request.auth = BasicAuth{std::string(subscription_url::kUserName), link.token};
  request.timeout = timeout;

  ProfileHandler handler;
  auto exchange = client.stream(request, handler, stop);
  // No answer head at all, so there is no status to judge.
  if (!exchange) return Failed{network_message(exchange.error())};
  const int status = exchange->head.status;

  if (status == 401) return Unauthorized{};
  if (status == 403) return Forbidden{};
  if (status == 429) return RateLimited{parse_retry_after(exchange->head.header("Retry-After"))};
  if (status == 200) {
    // The size flags come before body_error, so a download the handler itself ended is reported as
    // too large and not as a network failure.
    if (auto declared = handler.declared_too_large()) {
      return Failed{fmt::format(kDeclaredTooLarge, *declared, kBodyCap)};
    }
    if (handler.streamed_too_large()) {
      return Failed{fmt::format(kStreamedTooLarge, kBodyCap)};
    }
    if (exchange->body_error) return Failed{network_message(*exchange->body_error)};
    std::string text = std::move(handler.body()).take();
    if (!base::is_valid_utf8(text)) return Failed{std::string(kNotUtf8)};
    return Ok{std::move(text)};
  }
  // A read error while keeping the excerpt is ignored: what was read still counts.
  std::string message = fmt::format(kHttpFailed, status);
  // Without an excerpt the message ends after the status, as in "同步失败（HTTP 204）".
  if (auto line = excerpt(handler.kept().data())) {
    message += kExcerptSeparator;
    message += *line;
  }
  return Failed{std::move(message)};
}

}  // namespace zorv_cli_lib::fetch
