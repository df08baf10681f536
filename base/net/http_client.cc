/*
 * Performs HTTP requests through a libcurl that is loaded at the first request. `stream` sets up
 * an easy handle, drives it on a multi handle and feeds the head and body to a handler through
 * callbacks; `send` is built on it and collects the body up to a cap. Requests of one client share
 * its `State`: the share handle with its locks, the pool of idle multi handles and the extra
 * certificates. The entry points may be used only after `ready` has succeeded. Small helpers for
 * headers, capped buffers, status texts and percent-encoding complete it.
 */
#include "base/net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <mutex>

#include "base/shared_library.h"
#include "base/text_util.h"

namespace zorv_cli_lib::fetch {

namespace {

// Debian's maintained set of public web roots.
constexpr const char* kRootBundle = "/etc/ssl/certs/ca-certificates.crt";

struct ReasonPhrase {
  int status;
  std::string_view phrase;
};

// The standard reason phrases, sorted by status for the binary search.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
// `status_text` searches this table by halving, so an entry added out of order would make lookups
// miss; this stops the build instead.
static_assert(std::is_sorted(std::begin(kReasonPhrases), std::end(kReasonPhrases),
                             [](const ReasonPhrase& a, const ReasonPhrase& b) {
                               return a.status < b.status;
                             }));

// Folds only A to Z, independent of the locale; other bytes must match exactly. Texts of different
// length are unequal, because `std::equal` is given both ends.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// libcurl's entry points. The library, and the many it brings along (TLS, SSH, LDAP, ...), is
// loaded at the first request rather than when the program starts: the window's first picture
// does not wait for the loader to map and relocate them, and a run that fetches nothing never
// loads them.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  // Variadic, so the compiler converts nothing to what an option expects: numbers have to be
  // passed as `long` (`1L`, or a cast) or `curl_off_t`, as the option demands.
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_strerror) share_strerror = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::SSL_CTX_get_cert_store) ssl_ctx_get_cert_store = nullptr;
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

// The loaded library, once per process; or why it could not be loaded or set up.
const base::Result<const CurlApi*>& load_curl() {
  return base::load_once<CurlApi>(
      kCurlLibrary, [](base::SharedLibrary& library, CurlApi& api) -> base::Result<void> {
        library.bind(api.global_init, "curl_global_init");
        library.bind(api.easy_strerror, "curl_easy_strerror");
        library.bind(api.easy_init, "curl_easy_init");
        library.bind(api.easy_setopt, "curl_easy_setopt");
        library.bind(api.easy_cleanup, "curl_easy_cleanup");
        library.bind(api.slist_append, "curl_slist_append");
        library.bind(api.slist_free_all, "curl_slist_free_all");
        library.bind(api.share_init, "curl_share_init");
        library.bind(api.share_setopt, "curl_share_setopt");
        library.bind(api.share_strerror, "curl_share_strerror");
        library.bind(api.share_cleanup, "curl_share_cleanup");
        library.bind(api.multi_init, "curl_multi_init");
        library.bind(api.multi_add_handle, "curl_multi_add_handle");
        library.bind(api.multi_remove_handle, "curl_multi_remove_handle");
        library.bind(api.multi_perform, "curl_multi_perform");
        library.bind(api.multi_poll, "curl_multi_poll");
        library.bind(api.multi_wakeup, "curl_multi_wakeup");
        library.bind(api.multi_info_read, "curl_multi_info_read");
        library.bind(api.multi_strerror, "curl_multi_strerror");
        library.bind(api.multi_cleanup, "curl_multi_cleanup");
        // libcurl's own TLS library, which it brings along; the program does not link it.
        library.bind(api.ssl_ctx_get_cert_store, "SSL_CTX_get_cert_store");
        // Checked before `global_init` is called, since that is the first use of a bound pointer.
        TRY_VOID(library.complete());
        if (CURLcode rc = api.global_init(CURL_GLOBAL_ALL); rc != CURLE_OK) {
          return base::fail(base::Error::other(api.easy_strerror(rc)));
        }
        return {};
      });
}

// The entry points, once the client has loaded them (Client::State::ready).
const CurlApi& curl() { return **load_curl(); }

// Prefers the text libcurl left in the request's error buffer, which names the particular failure,
// and falls back on the general text for the code when the buffer is empty.
HttpError classify(CURLcode code, const char* detail) {
  std::string message = (detail && *detail) ? detail : curl().easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return {ErrorKind::kTimeout, std::move(message)};
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return {ErrorKind::kConnect, std::move(message)};
    default:
      return {ErrorKind::kOther, std::move(message)};
  }
}

}  // namespace

// ---- ResponseHead ----

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto value = header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The whole value has to be a number that fits 64 bits: "12" gives 12, while "12a", "5, 5" and
  // an overflowing value count as no length at all.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

// ---- CappedBuffer ----

CappedBuffer::CappedBuffer(std::size_t initial, std::size_t cap) : m_cap(cap) {
  m_data.reserve(std::min(initial, cap));
}

// Doubles the capacity to keep repeated appends cheap, but does not ask for more than the cap.
// With a capacity of 8192 and a cap of 10000, a need of 9000 grows to 16384 and is cut to 10000.
// Both appends compare the chunk with `room()` before they come here.
void CappedBuffer::reserve_for(std::size_t needed) {
  if (needed <= m_data.capacity()) return;
  std::size_t grown = std::max(needed, m_data.capacity() * 2);
  m_data.reserve(std::min(grown, m_cap));
}

// All or nothing: a chunk that does not fit leaves the buffer as it was.
bool CappedBuffer::append(std::string_view chunk) {
  if (chunk.size() > room()) return false;
  reserve_for(m_data.size() + chunk.size());
  m_data.append(chunk);
  return true;
}

bool CappedBuffer::append_truncating(std::string_view chunk) {
  // Has to be worked out before the chunk is cut, as the cut chunk would always fit.
  bool whole = chunk.size() <= room();
  chunk = chunk.substr(0, room());
  reserve_for(m_data.size() + chunk.size());
  m_data.append(chunk);
  return whole;
}

// ---- Client ----

struct Client::State {
  // Loads libcurl and makes the share handle, once, at the first request.
  base::Result<void, HttpError> ready() {
    // Threads that arrive together wait for the one doing the work. A failure is remembered as
    // well: later requests of this client get the same message without another attempt.
    std::call_once(ready_once, [this] { not_ready = prepare(); });
    if (not_ready) return base::fail(HttpError{ErrorKind::kOther, *not_ready});
    return {};
  }

  // Why libcurl could not be set up; nothing when it was.
  std::optional<std::string> prepare();

  std::once_flag ready_once;
  std::optional<std::string> not_ready;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by libcurl's own `curl_lock_data` value.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Extra trusted certificates (tests only); owned here, added to each TLS context.
  std::vector<X509*> extra_ca;
  // Idle multi handles, one per request in flight at most. A multi handle keeps the parsed
  // root certificates between requests, which saves parsing the whole bundle per connection.
  std::mutex idle_mutex;
  std::vector<CURLM*> idle_multi;

  // Takes the most recently returned handle, or makes a new one after the lock is released, so
  // that creation does not hold up other requests. The result may be null and the caller has to
  // check it.
  CURLM* take_multi() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle_multi.empty()) {
        CURLM* multi = idle_multi.back();
        idle_multi.pop_back();
        return multi;
      }
    }
    return curl().multi_init();
  }
  // The request's easy handle has to be removed from `multi` before this, because the next request
  // takes the handle as it is.
  void give_back(CURLM* multi) {
    std::lock_guard lock(idle_mutex);
    idle_multi.push_back(multi);
  }

  ~State() {
    // Without a share handle libcurl was never set up here, and no multi handle was made.
    if (share) {
      // The share handle goes last, as libcurl refuses to free a share that is still in use.
      for (CURLM* multi : idle_multi) curl().multi_cleanup(multi);
      curl().share_cleanup(share);
    }
    for (X509* cert : extra_ca) X509_free(cert);
  }
};

namespace {

// Shared and exclusive access take the same plain mutex. The unlock callback is not told which
// kind was asked for, so one kind of lock keeps the two in step.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client::State*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Client::State*>(user)->locks[data].unlock();
}

}  // namespace

std::optional<std::string> Client::State::prepare() {
  const auto& loaded = load_curl();
  if (!loaded) return loaded.error().message;
  share = curl().share_init();
  if (!share) return "curl_share_init failed";
  // Each step runs only while the ones before it succeeded, so `rc` ends up holding the first
  // error. On failure `share` stays set and the destructor frees it.
  CURLSHcode rc = CURLSHE_OK;
  for (curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (rc == CURLSHE_OK) rc = curl().share_setopt(share, CURLSHOPT_SHARE, data);
  }
  if (rc == CURLSHE_OK) rc = curl().share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock);
  if (rc == CURLSHE_OK) rc = curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  // The lock callbacks get this address back, so the `State` must stay in place for as long as the
  // share handle lives; `Client` keeps it behind a shared pointer.
  if (rc == CURLSHE_OK) rc = curl().share_setopt(share, CURLSHOPT_USERDATA, this);
  if (rc != CURLSHE_OK) return curl().share_strerror(rc);
  return std::nullopt;
}

namespace {

// The built-in roots parsed once per process, for clients that trust extra certificates:
// libcurl would otherwise parse the whole bundle again for every new connection.
struct ParsedRoots {
  std::vector<X509*> certs;
  ParsedRoots() {
    if (BIO* bio = BIO_new_file(kRootBundle, "r")) {
      // Reads one certificate per turn and ends when the reader returns null. If the bundle cannot
      // be opened, the list stays empty.
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        certs.push_back(cert);
      }
      BIO_free(bio);
    }
  }
  ~ParsedRoots() {
    for (X509* cert : certs) X509_free(cert);
  }
};

const std::vector<X509*>& parsed_roots() {
  // Built at the first call, and the language makes other threads wait for it. Clients without
  // extra certificates do not install the callback that leads here and so do not pay for the
  // parsing.
  static const ParsedRoots roots;
  return roots.certs;
}

// libcurl calls this for a new TLS context before the handshake. Adding a certificate makes the
// store take its own reference, so the two lists keep theirs and free them later.
CURLcode add_trusted_certificates(CURL*, void* ssl_ctx, void* user) {
  auto* state = static_cast<Client::State*>(user);
  X509_STORE* store = curl().ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // A certificate already in the store is no error.
  for (X509* cert : parsed_roots()) X509_STORE_add_cert(store, cert);
  for (X509* cert : state->extra_ca) X509_STORE_add_cert(store, cert);
  return CURLE_OK;
}

// Per-exchange state the libcurl callbacks work on.
struct Transfer {
  ResponseHandler* handler = nullptr;
  ResponseHead head;
  bool head_done = false;
  bool stopped = false;  // the handler asked to stop; the abort is not an error
};

// Reads "HTTP/1.1 404 Not Found" as status 404 and reason "Not Found"; "HTTP/2 200" gives an empty
// reason. The number has to use up exactly three characters, so "20" is refused.
bool parse_status_line(std::string_view line, ResponseHead& head) {
  if (line.substr(0, 5) != "HTTP/") return false;
  auto space = line.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view rest = line.substr(space + 1);
  int status = 0;
  auto [end, ec] =
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), status);
  if (ec != std::errc() || end != rest.data() + 3) return false;
  // Starts from an empty head, so headers of an earlier 1xx answer do not leak into the final one.
  head = ResponseHead{};
  head.status = status;
  head.reason = std::string(base::text::trim(rest.substr(3)));
  return true;
}

// libcurl hands over one header line per call, the status line and the closing blank line
// included. Returning a count other than `length` makes it abort the transfer. A malformed status
// line does so without setting `stopped`, and therefore surfaces as an error.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer->head_done) return length;  // trailers
  std::string_view line(data, length);
  if (line.substr(0, 5) == "HTTP/") {
    if (!parse_status_line(base::text::trim(line), transfer->head)) return 0;
    return length;
  }
  std::string_view content = base::text::trim(line);
  if (content.empty()) {
    // The end of one answer's head. A 1xx answer is followed by the real one.
    if (transfer->head.status >= 100 && transfer->head.status < 200) return length;
    // Set before the handler runs, so that a stop asked for in `on_head` still counts as an answer
    // with a head in `stream`.
    transfer->head_done = true;
    if (transfer->handler->on_head(transfer->head) == Flow::kStop) {
      transfer->stopped = true;
      return 0;
    }
    return length;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return length;
  transfer->head.headers.push_back(
      Header{std::string(base::text::trim(content.substr(0, colon))),
             std::string(base::text::trim(content.substr(colon + 1)))});
  return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer->handler->on_body(std::string_view(data, length)) == Flow::kStop) {
    // libcurl reports the short count below as a write error; this flag lets `stream` tell a
    // wanted stop from a real failure.
    transfer->stopped = true;
    return 0;
  }
  return length;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
// Hands a multi handle back to the client's pool once the request is over.
struct MultiReturner {
  // Not owned: the client that runs the request holds the `State` for the whole call.
  Client::State* state;
  void operator()(CURLM* multi) const { state->give_back(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

}  // namespace

// Reads the extra certificates at once, so bad ones are reported here, but does not touch libcurl:
// a failure to load it appears at the first request. Certificates already read belong to `state`
// and are freed with it on an early return.
base::Result<Client> Client::create(Options options) {
  auto state = std::make_shared<State>();
  if (!options.extra_ca_pem.empty()) {
    BIO* bio =
        BIO_new_mem_buf(options.extra_ca_pem.data(), static_cast<int>(options.extra_ca_pem.size()));
    if (!bio) return base::fail(base::Error::other("cannot read the extra certificates"));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      state->extra_ca.push_back(cert);
    }
    BIO_free(bio);
    if (state->extra_ca.empty()) {
      return base::fail(base::Error::invalid_input("no certificate in the extra certificates"));
    }
  }
  return Client(std::move(state));
}

base::Result<Exchange, HttpError> Client::stream(const Request& request, ResponseHandler& handler,
                                                 const std::stop_token& stop) const {
  if (auto ready = m_state->ready(); !ready) return base::fail(std::move(ready).error());
  // Declared before the header list and the multi handle, so it is destroyed after them: on an
  // early return the multi handle goes back to the pool and the list is freed first.
  std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
  if (!easy) return base::fail(HttpError{ErrorKind::kOther, "curl_easy_init failed"});
  CURL* e = easy.get();
  Transfer transfer;
  transfer.handler = &handler;
  char detail[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool header_failed = false;
  auto add_header = [&headers, &header_failed](const std::string& line) {
    if (curl_slist* next = curl().slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(next);
    } else {
      header_failed = true;
    }
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (ascii_iequals(name, "Content-Type")) has_content_type = true;
    add_header(fmt::format("{}: {}", name, value));
  }
  if (const auto* bearer = std::get_if<BearerAuth>(&request.auth)) {
    add_header("Authorization: Bearer " + bearer->token);
  }
  // No "Expect: 100-continue" round trip for bodies.
  add_header("Expect:");

  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl().easy_setopt(e, CURLOPT_SHARE, m_state->share);
  curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy also overrides the proxy environment variables.
  curl().easy_setopt(e, CURLOPT_PROXY, "");
  // Redirects are returned to the caller as ordinary answers. `on_header_line` counts on this: it
  // takes the first head that is not 1xx as the final one.
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  if (request.timeout) {
    // A limit of zero or less becomes 1, because libcurl reads 0 as no time limit.
    curl().easy_setopt(e, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(1, request.timeout->count())));
  }
  // The temporary string may die at the end of this line, since libcurl copies string options. The
  // request body further down is the exception.
  curl().easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (m_state->extra_ca.empty()) {
    curl().easy_setopt(e, CURLOPT_CAINFO, kRootBundle);
  } else {
    // Clears libcurl's default certificate locations; the callback then fills the store with the
    // parsed roots and the extra certificates. Peer and host name checks stay on as set above.
    curl().easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl().easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_trusted_certificates);
    curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, m_state.get());
  }
  if (const auto* basic = std::get_if<BasicAuth>(&request.auth)) {
    curl().easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl().easy_setopt(e, CURLOPT_USERNAME, basic->user.c_str());
    curl().easy_setopt(e, CURLOPT_PASSWORD, basic->password.c_str());
  }
  switch (request.method) {
    case Method::kGet:
      curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
    case Method::kPut:
      // Setting the body fields makes libcurl prepare a POST; this replaces the method word it
      // sends.
      curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
      // The size is given explicitly because libcurl would otherwise measure the body up to its
      // first zero byte. The body itself is not copied, so `request` has to stay alive until the
      // transfer ends, which it does because this call blocks.
      curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
      curl().easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      // Without a type of the caller's, send none rather than libcurl's form type.
      if (!has_content_type) add_header("Content-Type:");
      break;
  }
  // Checked once after the last header is added, so a request is not sent with some of its headers
  // missing.
  if (header_failed) return base::fail(HttpError{ErrorKind::kOther, "out of memory for headers"});
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body_data);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &transfer);

  // A multi handle of this request's own lets a stop request wake the wait at once; the
  // share handle still pools the connections across requests.
  std::unique_ptr<CURLM, MultiReturner> multi(m_state->take_multi(), MultiReturner{m_state.get()});
  if (!multi) return base::fail(HttpError{ErrorKind::kOther, "curl_multi_init failed"});
  if (curl().multi_add_handle(multi.get(), e) != CURLM_OK) {
    return base::fail(HttpError{ErrorKind::kOther, "curl_multi_add_handle failed"});
  }
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    CURLM* m = multi.get();
    // Runs on the thread that requests the stop, or right here if that has already happened. Its
    // destructor waits for a callback in progress, so once this block ends nothing can wake a
    // multi handle that has gone back to the pool.
    std::stop_callback wake(stop, [m] { curl().multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode mc = curl().multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl().multi_remove_handle(m, e);
        return base::fail(HttpError{ErrorKind::kOther, curl().multi_strerror(mc)});
      }
      // Looked at before the stop request, so a transfer that finishes in the same round counts as
      // finished and not as cancelled.
      if (running == 0) break;
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      // Sleeps until there is network activity, a wakeup or a timer of libcurl's, for a second at
      // most. Without the wakeup a cancelled request could sit here for that second.
      mc = curl().multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl().multi_remove_handle(m, e);
        return base::fail(HttpError{ErrorKind::kOther, curl().multi_strerror(mc)});
      }
    }
    if (!cancelled) {
      int queued = 0;
      // The outcome has to be read before the easy handle is removed below, as removal discards
      // its messages.
      while (CURLMsg* message = curl().multi_info_read(m, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == e) {
          result = message->data.result;
        }
      }
    }
    curl().multi_remove_handle(m, e);
  }

  std::optional<HttpError> error;
  if (cancelled) {
    error = HttpError{ErrorKind::kCancelled, "the request was cancelled"};
  } else if (result != CURLE_OK && !transfer.stopped) {
    error = classify(result, detail);
  }
  // The head decides between failure and success: a timeout before it fails the call, while a
  // timeout halfway through the body returns the exchange with the head and the timeout in
  // `body_error`.
  if (!transfer.head_done) {
    return base::fail(error.value_or(HttpError{ErrorKind::kOther, "no answer"}));
  }
  Exchange exchange;
  exchange.head = std::move(transfer.head);
  exchange.body_error = std::move(error);
  exchange.stopped = transfer.stopped;
  return exchange;
}

// Succeeds as soon as a head arrived, so callers have to look at `body_error` before relying on
// the body; after an error the body holds whatever was collected until then.
base::Result<Response, HttpError> Client::send(const Request& request, std::size_t max_body,
                                               const std::stop_token& stop) const {
  class Collect final : public ResponseHandler {
   public:
    explicit Collect(std::size_t cap) : m_cap(cap), m_body(std::min<std::size_t>(cap, 8192), cap) {}
    Flow on_head(const ResponseHead& head) override {
      auto declared = head.content_length();
      // Refuses by the declared length before any body is read: with a cap of 100, a length of 101
      // stops here and 100 goes on. A body without a usable length is caught by `on_body` when a
      // chunk no longer fits.
      if (declared && *declared > m_cap) {
        too_large = true;
        return Flow::kStop;
      }
      return Flow::kContinue;
    }
    Flow on_body(std::string_view chunk) override {
      if (!m_body.append(chunk)) {
        too_large = true;
        return Flow::kStop;
      }
      return Flow::kContinue;
    }
    std::string take() && { return std::move(m_body).take(); }
    bool too_large = false;

   private:
    std::size_t m_cap;
    CappedBuffer m_body;
  } collect(max_body);

  auto exchange = stream(request, collect, stop);
  if (!exchange) return base::fail(std::move(exchange).error());
  Response response;
  response.head = std::move(exchange->head);
  response.body_error = std::move(exchange->body_error);
  // The stop asked for by `Collect` leaves `body_error` empty in the exchange, so the reason is
  // filled in here.
  if (collect.too_large) {
    response.body_error =
        HttpError{ErrorKind::kTooLarge, fmt::format("the body is larger than {} bytes", max_body)};
  }
  response.body = std::move(collect).take();
  return response;
}

base::Result<Client> client() { return Client::create(Client::Options{}); }

std::string status_text(int status) {
  const auto* found =
      std::lower_bound(std::begin(kReasonPhrases), std::end(kReasonPhrases), status,
                       [](const ReasonPhrase& entry, int wanted) { return entry.status < wanted; });
  // The end is tested first because the search returns it for a status above the last entry. For
  // 299 it lands on 300, which does not match, so the text is just "299"; 404 gives "404 Not
  // Found".
  if (found == std::end(kReasonPhrases) || found->status != status) return std::to_string(status);
  return fmt::format("{} {}", status, found->phrase);
}

// Works byte by byte on one component, not on a whole URL: "a/b c" becomes "a%2Fb%20c", and "é" in
// UTF-8 becomes "%C3%A9". Text that is already escaped is escaped again, since '%' is not among
// the plain characters.
std::string escape_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up give a shift result between 8 and 15 and not a negative
  // index.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace zorv_cli_lib::fetch
