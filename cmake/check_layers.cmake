# Checks that every header and source of a library in src/ includes only the
# headers of its own directory and of the libraries it links (the layering
# of CMakeLists.txt), and that the embedding header includes none of them.
# The link cannot tell: all libraries share one include root, and a header's
# inline code or constants need no symbol from the library they belong to.
#
#   cmake -DSRC=<src> -DPUBLIC=<include/zilk> -DLAYERS=<dir:dir,dir|...> -P check_layers.cmake
#
# LAYERS holds one "dir:allowed,..." entry per library (several entries for
# one directory add up). An include is a layer's when it names a directory:
# #include "store/meta.h" is the store's.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" entries "${LAYERS}")
set(dirs "")
foreach(entry ${entries})
  string(REGEX MATCH "^([^:]+):(.*)$" _ "${entry}")
  set(dir "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" uses "${CMAKE_MATCH_2}")
  list(APPEND dirs ${dir})
  list(APPEND allowed_${dir} ${uses})
endforeach()
list(REMOVE_DUPLICATES dirs)

set(include_re "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/")
set(bad "")
macro(check files allowed)
  foreach(f ${files})
    file(STRINGS "${f}" lines REGEX "${include_re}")
    foreach(line ${lines})
      string(REGEX MATCH "${include_re}" _ "${line}")
      if(NOT "${CMAKE_MATCH_1}" IN_LIST ${allowed})
        string(APPEND bad "  ${f}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endmacro()

foreach(dir ${dirs})
  file(GLOB files "${SRC}/${dir}/*.h" "${SRC}/${dir}/*.cc")
  if(NOT files)
    message(FATAL_ERROR "no sources under ${SRC}/${dir}")
  endif()
  check("${files}" allowed_${dir})
endforeach()
file(GLOB public "${PUBLIC}/*.h")
set(allowed_public "")
check("${public}" allowed_public)

if(bad)
  message(FATAL_ERROR "includes across the layering:\n${bad}")
endif()
message(STATUS "layering: ${dirs} include only what they link")
