// An absolute-URL parser that follows the WHATWG URL Standard's basic URL parser (no base,
// no state override) for the parts the application relies on: scheme and host lowering,
// internationalised hosts to ASCII (ICU's UTS #46, with the standard's parameters), IPv4 and
// IPv6 hosts, default-port dropping, dot segments, an empty query or fragment kept as
// present, and the standard's percent-encode sets. Which code points a host may hold follows
// the Unicode version of the ICU the program runs with. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorv_cli_lib::url {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // The serialised host: a domain in ASCII, dotted IPv4, "[v6]", an opaque host, or ""
  // (the empty host). nullopt when the URL has no host at all.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // nullopt also when it was the scheme's default
  bool has_opaque_path = false;
  std::string opaque_path;        // when has_opaque_path
  std::vector<std::string> path;  // segments, percent-encoded
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The URL serialiser's output.
  std::string href() const;
  // The path as serialised ("/a/b/", or the opaque path).
  std::string pathname() const;
  // The host and, when set, ":" and the port.
  std::string host_with_port() const;
  // The standard's "set the username": ignored when the URL cannot carry credentials.
  void set_username(std::string_view username);
};

// Parses `input` as an absolute URL. The error kind is kInvalidInput; its text says why.
base::Result<Url> parse(std::string_view input);

}  // namespace zorv_cli_lib::url
