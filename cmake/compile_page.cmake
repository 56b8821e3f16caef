# Compiles every file under DIST into a GResource C source: each file compressed, under PREFIX.
#   cmake -DDIST=<dir> -DPREFIX=<resource path> -DC_NAME=<identifier> -DOUT=<file.c>
#         [-DLEAVE_OUT=<folder>;…] -P compile_page.cmake
# The file names are the page build's choice, so the resource list is written here, not by hand.
foreach(var DIST PREFIX C_NAME OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "compile_page.cmake needs -D${var}=…")
  endif()
endforeach()
cmake_minimum_required(VERSION 3.25)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
foreach(folder IN LISTS LEAVE_OUT)
  list(FILTER files EXCLUDE REGEX "^${folder}/")
endforeach()
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "${DIST} holds no index.html")
endif()
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(file IN LISTS files)
  if(file MATCHES "[<>&\"]")
    message(FATAL_ERROR "Cannot embed a page file with markup characters in its name: ${file}")
  endif()
  string(APPEND xml "    <file compressed=\"true\">${file}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE "${OUT}.xml" "${xml}")

execute_process(
  COMMAND "${GLIB_COMPILE_RESOURCES}" "--sourcedir=${DIST}" "--target=${OUT}" --generate-source
          "--c-name=${C_NAME}" "${OUT}.xml"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed for ${DIST}")
endif()
