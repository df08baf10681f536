# Code signing of the build's programs and of the bundle mimic. The key pair is made in the
# build folder the first time the build is configured and never leaves it; its public half is
# the anchor that every sandbox trusts. The team identifier is derived from the public key
# the same way platform/codesign.cc does (first ten hexadecimal digits, upper case, of the
# SHA-256 of the PEM text).
set(ZORV_CODESIGN_DIR ${CMAKE_BINARY_DIR}/codesign)
set(ZORV_SIGNING_KEY ${ZORV_CODESIGN_DIR}/signing-key.pem)
set(ZORV_ANCHOR_KEY ${ZORV_CODESIGN_DIR}/anchor.pem)
find_program(ZORV_OPENSSL openssl REQUIRED)
if(NOT EXISTS ${ZORV_SIGNING_KEY} OR NOT EXISTS ${ZORV_ANCHOR_KEY})
  file(MAKE_DIRECTORY ${ZORV_CODESIGN_DIR})
  execute_process(COMMAND ${ZORV_OPENSSL} genpkey -algorithm ed25519 -out ${ZORV_SIGNING_KEY}
                  RESULT_VARIABLE keygen_status)
  execute_process(COMMAND ${ZORV_OPENSSL} pkey -in ${ZORV_SIGNING_KEY} -pubout -out ${ZORV_ANCHOR_KEY}
                  RESULT_VARIABLE pubkey_status)
  if(NOT keygen_status EQUAL 0 OR NOT pubkey_status EQUAL 0)
    message(FATAL_ERROR "cannot generate the build's signing key")
  endif()
  file(CHMOD ${ZORV_SIGNING_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
file(SHA256 ${ZORV_ANCHOR_KEY} zorv_anchor_digest)
string(SUBSTRING ${zorv_anchor_digest} 0 10 zorv_team)
string(TOUPPER ${zorv_team} ZORV_TEAM_ID)

# The identifiers the programs are signed with.
set(ZORV_APP_IDENTIFIER org.zorv.client)
set(ZORV_HELPER_IDENTIFIER zorv-cli-helper)

# zorv_sign(TARGET IDENTIFIER) signs the target's output after each link. Call it before
# anything else is attached to the target's POST_BUILD (test discovery runs the binary).
function(zorv_sign target identifier)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:zorv-codesign> sign $<TARGET_FILE:${target}> ${identifier}
            ${ZORV_TEAM_ID} ${ZORV_SIGNING_KEY}
    VERBATIM)
  add_dependencies(${target} zorv-codesign)
endfunction()

# The build identity header (zorv/build_identity.h) for the identity records of the
# application and the helper, remade after the core is built.
function(zorv_build_identity_target)
  set(header ${CMAKE_BINARY_DIR}/generated/zorv/build_identity.h)
  add_custom_target(zorv_build_identity_header ALL
    COMMAND ${CMAKE_COMMAND} -DOUT=${header} -DTEAM=${ZORV_TEAM_ID}
            -DTEMPLATE=${CMAKE_SOURCE_DIR}/cmake/build_identity.h.in
            -DCORE=${ZORV_BUNDLE_RUNTIME}/sing-box
            -DRULES_DIR=${ZORV_BUNDLE_DIR}/Contents/Resources/resources/rules
            -P ${CMAKE_SOURCE_DIR}/cmake/build_identity.cmake
    BYPRODUCTS ${header}
    VERBATIM)
  add_dependencies(zorv_build_identity_header zorv-stub-core)
  add_library(zorv_build_identity INTERFACE)
  target_include_directories(zorv_build_identity INTERFACE ${CMAKE_BINARY_DIR}/generated)
  add_dependencies(zorv_build_identity zorv_build_identity_header)
endfunction()

# Signs the programs in the bundle mimic and then the bundle's file list; called once every
# folder has added its programs. The rules archive target, when there is one, is
# "zorv_rules_archive".
function(zorv_finish_bundle)
  set(commands)
  set(depends zorv-codesign)
  foreach(pair "zorv-cli=${ZORV_APP_IDENTIFIER}" "zorv-cli-helper=${ZORV_HELPER_IDENTIFIER}"
               "zorv-cli-proxy-guard=com.zorv.cli.proxyguard")
    string(REPLACE "=" ";" parts ${pair})
    list(GET parts 0 program)
    list(GET parts 1 identifier)
    if(TARGET ${program})
      list(APPEND depends ${program})
      list(APPEND commands COMMAND $<TARGET_FILE:zorv-codesign> sign
           ${ZORV_BUNDLE_MACOS}/${program} ${identifier} ${ZORV_TEAM_ID} ${ZORV_SIGNING_KEY})
    endif()
  endforeach()
  foreach(extra zorv-stub-core zorv_rules_archive)
    if(TARGET ${extra})
      list(APPEND depends ${extra})
    endif()
  endforeach()
  if(TARGET zorv_rules_archive)
    add_dependencies(zorv_build_identity_header zorv_rules_archive)
  endif()
  add_custom_target(zorv_bundle_signature ALL
    ${commands}
    COMMAND $<TARGET_FILE:zorv-codesign> sign-bundle ${ZORV_BUNDLE_DIR} ${ZORV_SIGNING_KEY}
    VERBATIM)
  add_dependencies(zorv_bundle_signature ${depends})
endfunction()
