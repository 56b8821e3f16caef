# Embedding a web page in a program: the page's files become a compressed GResource, registered
# when the program starts, under a resource path the shell serves from.

set(LUMIVARA_COMPILE_PAGE ${CMAKE_CURRENT_LIST_DIR}/compile_page.cmake)

# lumivara_page_resource(<out_var> DIST <dir> PREFIX <path> C_NAME <name> DEPENDS <files…>)
# Sets <out_var> to the generated C source; add it to an executable's own sources (a static
# library would drop it, since nothing refers to it by name).
function(lumivara_page_resource out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIST;PREFIX;C_NAME" "DEPENDS")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${arg_C_NAME}.c)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIST=${arg_DIST} -DPREFIX=${arg_PREFIX} -DC_NAME=${arg_C_NAME} -DOUT=${out}
            -P ${LUMIVARA_COMPILE_PAGE}
    DEPENDS ${arg_DEPENDS} ${LUMIVARA_COMPILE_PAGE}
    COMMENT "Embedding the page from ${arg_DIST}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# lumivara_built_page(<out_var> SOURCE <frontend dir>)
# Builds the front end with Vite into the build folder (after `npm ci` whenever the lock file is
# newer than the installed packages) and sets <out_var> to the built page's folder. The page takes
# the product's web site from SITE_BASE_URL. The sample back end, which the page loads only where
# no window gives it a bridge, is left out: the program never serves it.
function(lumivara_built_page out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE" "")
  find_program(NPM npm REQUIRED)
  set(installed ${arg_SOURCE}/node_modules/.package-lock.json)
  add_custom_command(
    OUTPUT ${installed}
    COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${installed}
    DEPENDS ${arg_SOURCE}/package-lock.json ${arg_SOURCE}/package.json
    WORKING_DIRECTORY ${arg_SOURCE}
    COMMENT "Installing the front end's packages"
    VERBATIM)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${arg_SOURCE}/src/*)
  file(GLOB configs CONFIGURE_DEPENDS ${arg_SOURCE}/*.js ${arg_SOURCE}/*.json ${arg_SOURCE}/index.html)
  set(dist ${CMAKE_CURRENT_BINARY_DIR}/page-dist)
  add_custom_command(
    OUTPUT ${dist}/index.html
    COMMAND ${CMAKE_COMMAND} -E env VITE_SITE_BASE_URL=${SITE_BASE_URL}
            ${NPM} exec --no -- vite build --logLevel warn --outDir ${dist} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dist}/sample
    COMMAND ${CMAKE_COMMAND} -E touch ${dist}/index.html
    DEPENDS ${installed} ${sources} ${configs}
    WORKING_DIRECTORY ${arg_SOURCE}
    COMMENT "Building the front end"
    VERBATIM)
  set(${out_var} ${dist} PARENT_SCOPE)
endfunction()
