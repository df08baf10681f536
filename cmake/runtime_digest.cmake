# Script mode: writes the SHA-256 of the proxy core that the bundle ships as a header, for the
# identity record of a build without the tunnel client. Rewritten only when it changed.
#   cmake -DCORE=<core executable> -DOUT=<header> -P runtime_digest.cmake
file(SHA256 ${CORE} digest)
set(content "// Generated: the digest of the bundled proxy core.\n#pragma once\ninline constexpr const char* kBundledCoreSha256 = \"${digest}\";\n")
set(previous "")
if(EXISTS ${OUT})
  file(READ ${OUT} previous)
endif()
if(NOT previous STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
