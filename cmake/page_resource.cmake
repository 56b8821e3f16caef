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
# Builds the front end with Vite into <build>/page-dist, the folder the end-to-end suite serves too,
# and sets <out_var> to it. It runs through `scripts/dev page`, the set-up's one install step, which
# picks the Node.js and installs the packages only when the lock file changed. The page takes the
# product's web site from SITE_BASE_URL.
function(lumivara_built_page out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE" "")
  set(dev ${PROJECT_SOURCE_DIR}/scripts/dev)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${arg_SOURCE}/src/*)
  file(GLOB configs CONFIGURE_DEPENDS ${arg_SOURCE}/*.js ${arg_SOURCE}/*.json ${arg_SOURCE}/index.html
       ${arg_SOURCE}/.env)
  set(dist ${PROJECT_BINARY_DIR}/page-dist)
  add_custom_command(
    OUTPUT ${dist}/index.html
    COMMAND ${CMAKE_COMMAND} -E env VITE_SITE_BASE_URL=${SITE_BASE_URL}
            ${dev} page npm exec --no -- vite build --logLevel warn --outDir ${dist} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${dist}/index.html
    DEPENDS ${sources} ${configs} ${LUMIVARA_PRODUCT_FILE} ${dev} ${PROJECT_SOURCE_DIR}/tools/node/package-lock.json
    WORKING_DIRECTORY ${arg_SOURCE}
    COMMENT "Building the front end"
    VERBATIM)
  set(${out_var} ${dist} PARENT_SCOPE)
endfunction()
