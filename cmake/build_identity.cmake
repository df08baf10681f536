cmake_minimum_required(VERSION 3.25)
# Writes the build's identity values for the programs' identity records: the signing team and
# the digests of the proxy core and the rules archive that the bundle ships (empty when the
# bundle has no archive yet). Run by the build after the core is copied into the bundle; the
# header is rewritten only when a value changed.
#   cmake -DOUT=... -DTEMPLATE=... -DTEAM=... -DCORE=... -DRULES_DIR=... -P build_identity.cmake
set(core_digest "")
if(EXISTS ${CORE})
  file(SHA256 ${CORE} core_digest)
endif()
set(rules_digest "")
file(GLOB rules_archives ${RULES_DIR}/zorv-rules-*.tar.zst)
if(rules_archives)
  list(SORT rules_archives)
  list(GET rules_archives -1 rules_archive)
  file(SHA256 ${rules_archive} rules_digest)
endif()
file(READ ${TEMPLATE} content)
string(REPLACE "@TEAM@" "${TEAM}" content "${content}")
string(REPLACE "@RUNTIME_SHA256@" "${core_digest}" content "${content}")
string(REPLACE "@RULES_ARCHIVE_SHA256@" "${rules_digest}" content "${content}")
set(previous "")
if(EXISTS ${OUT})
  file(READ ${OUT} previous)
endif()
if(NOT previous STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
