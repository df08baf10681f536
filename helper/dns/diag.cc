/*
 * Formats texts for the DNS messages and writes log lines to standard error. debug_text does the
 * quoting and escaping, and the list and optional forms build on it.
 */
#include "helper/dns/diag.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/fs.h"
#include "tun/identity.h"

namespace zorv_tun::helper::macos {

std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass the
    // test for control characters below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // The C1 controls, U+0080 to U+009F.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          // Other bytes from 0x80 up pass unchanged, so ordinary UTF-8 text stays readable.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(texts[i]);
  }
  out += "]";
  return out;
}

std::string debug_optional(const std::optional<std::string>& text) {
  // The quotes keep an absent text apart from one that reads None, which becomes Some("None").
  return text ? "Some(" + debug_text(*text) + ")" : "None";
}

void log_line(std::string_view line) {
  const std::string whole = fmt::format("{}: {}\n", zorv_tun::identity::helper_binary_name(), line);
  (void)base::write_all(STDERR_FILENO, whole);
}

}  // namespace zorv_tun::helper::macos
