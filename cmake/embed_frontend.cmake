# Script mode: makes the built front end (index.html, assets/index.js, assets/index.css) one
# document, with the script and the style sheet inline, compresses it with zstd and writes a
# C++ source that holds it as a byte array, for the window's own URI scheme to serve, with the
# SHA-256 hash sources of the inline script and style for the page's content security policy.
#   cmake -DDIST=<built front end> -DOUT=<generated .cc> -DZSTD=<zstd program> -P embed_frontend.cmake
foreach(file "index.html" "assets/index.js" "assets/index.css")
  if(NOT EXISTS "${DIST}/${file}")
    message(FATAL_ERROR "front end build lacks ${file} in ${DIST}")
  endif()
endforeach()
file(READ "${DIST}/index.html" page)
file(READ "${DIST}/assets/index.js" script)
file(READ "${DIST}/assets/index.css" style)

# Text that would end the inline element early, or change how the page reads its script, is
# refused rather than escaped: escaping would change the hashed text.
string(TOLOWER "${script}" lower)
if(lower MATCHES "</script" OR lower MATCHES "<!--")
  message(FATAL_ERROR "the front end's script holds text that cannot be inlined")
endif()
string(TOLOWER "${style}" lower)
if(lower MATCHES "</style")
  message(FATAL_ERROR "the front end's style sheet holds text that cannot be inlined")
endif()

# The base64 of a hexadecimal digest, as a content security policy's hash source wants it.
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(text "")
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${hex}" ${at} 6 group)
    string(LENGTH "${group}" digits)
    set(pad 0)
    while(digits LESS 6)
      string(APPEND group "00")
      math(EXPR digits "${digits} + 2")
      math(EXPR pad "${pad} + 1")
    endwhile()
    math(EXPR value "0x${group}")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 char)
      string(APPEND text "${char}")
    endforeach()
    math(EXPR at "${at} + 6")
  endwhile()
  if(pad GREATER 0)
    string(LENGTH "${text}" chars)
    math(EXPR keep "${chars} - ${pad}")
    string(SUBSTRING "${text}" 0 ${keep} text)
    foreach(i RANGE 1 ${pad})
      string(APPEND text "=")
    endforeach()
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(SHA256 script_hex "${script}")
string(SHA256 style_hex "${style}")
hex_to_base64(${script_hex} script_hash)
hex_to_base64(${style_hex} style_hash)
set(script_sources "'sha256-${script_hash}'")
# The application puts the answers to the first commands at the end of the head.
string(FIND "${page}" "</head>" head_end)
if(head_end EQUAL -1)
  message(FATAL_ERROR "the front end's page has no </head>")
endif()

# The page's own references to the two files are replaced by the files themselves.
string(REGEX MATCH "<script[^>]*src=\"\\./assets/index\\.js\"[^>]*></script>" script_tag "${page}")
string(REGEX MATCH "<link[^>]*href=\"\\./assets/index\\.css\"[^>]*>" style_tag "${page}")
if(NOT script_tag OR NOT style_tag)
  message(FATAL_ERROR "the front end's page does not load assets/index.js and assets/index.css")
endif()
# The script is a classic one at the end of the body, where the element it builds the page in
# is already parsed: as a module it would wait for the JavaScript engine's module loader,
# itself a script compiled at its first use, before it could run.
string(REPLACE "${script_tag}" "" page "${page}")
# The policy allows that one script by its hash: any other script of the page, whatever its
# attributes, would never run.
string(FIND "${page}" "<script" other_script)
if(NOT other_script EQUAL -1)
  message(FATAL_ERROR "the front end's page has a script of its own besides assets/index.js")
endif()
string(FIND "${page}" "</body>" body_end)
if(body_end EQUAL -1)
  message(FATAL_ERROR "the front end's page has no </body>")
endif()
string(REPLACE "</body>" "<script>${script}</script></body>" page "${page}")
string(REPLACE "${style_tag}" "<style>${style}</style>" page "${page}")
file(WRITE "${OUT}.html" "${page}")

file(SIZE "${OUT}.html" plain_size)
execute_process(COMMAND ${ZSTD} -19 -q -f -c "${OUT}.html" OUTPUT_FILE "${OUT}.part" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zstd failed on the page")
endif()
file(READ "${OUT}.part" hex HEX)
file(REMOVE "${OUT}.part" "${OUT}.html")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from the built front end; do not edit.
#include \"app/shell/gtk/assets.h\"

namespace zorv_cli_lib::gtk_shell {
namespace {
const unsigned char kPage[] = {${bytes}};
}  // namespace

const std::vector<EmbeddedAsset>& embedded_assets() {
  static const std::vector<EmbeddedAsset> kAssets = {
    {\"/index.html\", \"text/html\", kPage, sizeof(kPage), ${plain_size}},
  };
  return kAssets;
}

std::string_view page_script_sources() { return \"${script_sources}\"; }
std::string_view page_style_hash() { return \"'sha256-${style_hash}'\"; }

}  // namespace zorv_cli_lib::gtk_shell
")
file(RENAME "${OUT}.tmp" "${OUT}")
