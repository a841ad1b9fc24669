# Turns the dashboard pages into a C++ source of byte arrays (g++ 12 has no
# #embed). Run as:
#   cmake -DOUT=<file.cc> -DLIVE=<live.html> -DPROJECT=<project.html> -DCHART=<chart.js> -P embed_pages.cmake
# "/* @chart.js */" and "/* @chart.css */" in a page are replaced by the shared
# chart script and style (chart.js and chart.css beside CHART), "/* @sweep.js */"
# by the project page's grouping and sweep views (sweep.js beside it).
function(embed_bytes var path out_text)
  file(READ "${path}" page)
  file(READ "${CHART}" chart)
  get_filename_component(pages_dir "${CHART}" DIRECTORY)
  file(READ "${pages_dir}/chart.css" chart_css)
  file(READ "${pages_dir}/sweep.js" sweep)
  string(REPLACE "/* @chart.js */" "${chart}" page "${page}")
  string(REPLACE "/* @chart.css */" "${chart_css}" page "${page}")
  string(REPLACE "/* @sweep.js */" "${sweep}" page "${page}")
  file(WRITE "${OUT}.${var}.tmp" "${page}")
  file(READ "${OUT}.${var}.tmp" hex HEX)
  file(REMOVE "${OUT}.${var}.tmp")
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Trailing 0 so that an empty page is still a valid array.
  set(${out_text} "const unsigned char ${var}[] = {${bytes}0};\nconstexpr size_t ${var}_size = ${size};\n" PARENT_SCOPE)
endfunction()

embed_bytes(kLivePage "${LIVE}" live)
embed_bytes(kProjectPage "${PROJECT}" project)
set(text "// Generated from src/web/pages/*.html by cmake/embed_pages.cmake; do not edit.
#include <cstddef>
#include <string_view>

#include \"web/pages.h\"

namespace zilk::web {
namespace {
${live}${project}}  // namespace

std::string_view live_page() { return {reinterpret_cast<const char*>(kLivePage), kLivePage_size}; }
std::string_view project_page() { return {reinterpret_cast<const char*>(kProjectPage), kProjectPage_size}; }

}  // namespace zilk::web
")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
