# The web front end, built by Vite into the build folder (or taken from ZORV_FRONTEND_DIST)
# and compressed into a generated source file: ${ZORV_FRONTEND_ASSETS_CC}.
set(ZORV_FRONTEND_DIST "" CACHE PATH "An already built front end (index.html and assets/) to embed instead of running Vite")
find_program(ZORV_ZSTD zstd REQUIRED)

set(frontend_dir ${CMAKE_SOURCE_DIR}/frontend)
set(ZORV_FRONTEND_ASSETS_CC ${CMAKE_BINARY_DIR}/generated/frontend_assets.cc)
if(ZORV_FRONTEND_DIST)
  set(dist ${ZORV_FRONTEND_DIST})
  set(build_step)
  set(inputs ${dist}/index.html ${dist}/assets/index.js ${dist}/assets/index.css)
else()
  if(NOT EXISTS ${frontend_dir}/node_modules/.bin/vite)
    message(WARNING "frontend/node_modules is missing: run scripts/setup before building")
  endif()
  set(dist ${CMAKE_BINARY_DIR}/frontend-dist)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${frontend_dir}/src/*)
  list(FILTER inputs EXCLUDE REGEX "\\.test\\.ts$|/testing/")
  list(APPEND inputs ${frontend_dir}/index.html ${frontend_dir}/vite.config.ts
       ${frontend_dir}/package-lock.json)
  set(build_step COMMAND ${frontend_dir}/node_modules/.bin/vite build --logLevel warn
                      --outDir ${dist} --emptyOutDir)
endif()

add_custom_command(
  OUTPUT ${ZORV_FRONTEND_ASSETS_CC}
  ${build_step}
  COMMAND ${CMAKE_COMMAND} -DDIST=${dist} -DOUT=${ZORV_FRONTEND_ASSETS_CC} -DZSTD=${ZORV_ZSTD}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_frontend.cmake
  DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/embed_frontend.cmake
  WORKING_DIRECTORY ${frontend_dir}
  COMMENT "Building and embedding the web front end"
  VERBATIM)
