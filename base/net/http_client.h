// The application's one HTTP client. A `Client` is a shared handle: copies share one
// connection pool (a libcurl share handle) and the fixed settings: never a proxy (also not
// from the environment), never a redirect, 10 s to connect, the application's user agent,
// HTTPS checked against the built-in public roots. Every call blocks the calling thread
// until the exchange ends, so callers run it on the blocking pool; any thread may call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace zorv_cli_lib::fetch {

inline constexpr std::string_view kUserAgent = "zorv-cli/1.0.7";
inline constexpr std::chrono::seconds kConnectTimeout{10};

enum class Method { kGet, kPut };

struct BasicAuth {
  std::string user;
  std::string password;
};
struct BearerAuth {
  std::string token;
};
using Auth = std::variant<std::monostate, BasicAuth, BearerAuth>;

struct Request {
  Method method = Method::kGet;
  std::string url;  // http or https only
  // Extra header fields, sent as given ("Content-Type", "application/json").
  std::vector<std::pair<std::string, std::string>> headers;
  Auth auth;
  std::string body;  // sent with kPut
  // Covers the whole exchange: connecting, sending, waiting and reading the body.
  // nullopt: no limit beyond the connect time-out (use a stop token then).
  std::optional<std::chrono::milliseconds> timeout;
};

struct Header {
  std::string name;
  std::string value;
};

// The status line and header fields of the final answer (no 1xx answers).
struct ResponseHead {
  int status = 0;
  std::string reason;  // as the server sent it; empty over HTTP/2
  std::vector<Header> headers;

  // The first field of that name (ASCII case-insensitive), value with blanks trimmed.
  std::optional<std::string_view> header(std::string_view name) const;
  // Content-Length when present and a plain decimal number.
  std::optional<std::uint64_t> content_length() const;
};

enum class ErrorKind {
  kTimeout,    // the connect time-out or the request's whole time-out passed
  kConnect,    // the connection could not be established (refused, unreachable, no address)
  kCancelled,  // the caller's stop token was triggered
  kTooLarge,   // the body passed the caller's cap (send only)
  kOther,      // anything else: TLS, protocol, a connection cut mid-way
};

// A transport failure, classified by the client; `message` is the client's own text.
struct HttpError {
  ErrorKind kind = ErrorKind::kOther;
  std::string message;
};

enum class Flow { kContinue, kStop };

// Receives one answer as it arrives; called on the thread that called `stream`.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // Once the head of the final answer is in, before any body byte is handed over.
  // kStop ends the exchange without reading the body.
  virtual Flow on_head(const ResponseHead& head) = 0;
  // Each body chunk in order; kStop ends reading.
  virtual Flow on_body(std::string_view chunk) = 0;
};

// How a streamed exchange ended once its head had arrived.
struct Exchange {
  ResponseHead head;
  // Set when reading the body failed (time-out included); not set when the handler stopped.
  std::optional<HttpError> body_error;
  bool stopped = false;  // the handler asked to stop
};

// A whole answer read into memory.
struct Response {
  ResponseHead head;
  std::string body;  // what was read; never more than the cap
  // Set when reading the body failed, or kTooLarge when it passed the cap; `head` is valid.
  std::optional<HttpError> body_error;

  int status() const { return head.status; }
};

// Bytes held up to a fixed cap. It grows by doubling from `initial` but never reserves
// beyond `cap`, so a capped body never costs more memory than the cap.
class CappedBuffer {
 public:
  CappedBuffer(std::size_t initial, std::size_t cap);
  // False (and nothing appended) when the bytes held plus `chunk` would pass the cap.
  bool append(std::string_view chunk);
  // Appends what still fits; false when something had to be left out.
  bool append_truncating(std::string_view chunk);
  std::size_t size() const { return m_data.size(); }
  std::size_t capacity() const { return m_data.capacity(); }
  std::size_t room() const { return m_cap - m_data.size(); }
  const std::string& data() const { return m_data; }
  std::string take() && { return std::move(m_data); }

 private:
  void reserve_for(std::size_t needed);
  std::string m_data;
  std::size_t m_cap;
};

class Client {
 public:
  struct Options {
    // PEM certificates trusted in addition to the built-in roots. Tests only: they sign
    // their loopback servers with a CA made at test time.
    std::string extra_ca_pem;
  };

  // Fails only on unreadable extra certificates. libcurl is loaded and set up at the first
  // request; when that fails, each request answers with why.
  static base::Result<Client> create(Options options);

  // One request; the handler sees the head and the body as they arrive. An error means no
  // answer arrived (or the head was incomplete).
  base::Result<Exchange, HttpError> stream(const Request& request, ResponseHandler& handler,
                                           const std::stop_token& stop = {}) const;

  // One request with the body read into memory, at most `max_body` bytes. An answer that
  // declares a longer body, or sends one, is cut off with `body_error` kTooLarge.
  base::Result<Response, HttpError> send(const Request& request, std::size_t max_body,
                                         const std::stop_token& stop = {}) const;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  std::shared_ptr<State> m_state;
};

// A client with the built-in roots alone. libcurl is set up at the first request, and a
// failure to do so is that request's error.
base::Result<Client> client();

// "404 Not Found": the status, a blank and its standard reason phrase (just the number
// when the status has none).
std::string status_text(int status);

// Percent-encodes every byte except ASCII letters, digits and "-._~", so that the text
// travels unchanged as one path segment or one query value.
std::string escape_component(std::string_view text);

}  // namespace zorv_cli_lib::fetch
