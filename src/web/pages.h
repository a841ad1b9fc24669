// The two dashboard pages, embedded into the program at build time from
// src/web/pages/*.html and served unchanged.
#pragma once

#include <string_view>

namespace zilk::web {

std::string_view live_page();
std::string_view project_page();

}  // namespace zilk::web
