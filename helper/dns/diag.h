// How the helper's DNS code writes its texts: the quoted, escaped form of a text and of a
// list of texts that its messages embed, and its standard-error log lines, each prefixed with
// the helper's executable name. Pure functions apart from the log; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_tun::helper::macos {

// "text" in double quotes, with backslash, double quote, tab, line feed, carriage return and
// other control characters escaped ("\u{7f}").
std::string debug_text(std::string_view text);
// ["a", "b"]: the quoted texts, comma and blank between them, in square brackets.
std::string debug_list(const std::vector<std::string>& texts);
// Some("a") or None.
std::string debug_optional(const std::optional<std::string>& text);

// Writes "<helper name>: <line>\n" to standard error in one write.
void log_line(std::string_view line);

}  // namespace zorv_tun::helper::macos
