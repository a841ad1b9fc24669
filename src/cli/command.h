// What a command handler returns: success, or the text to print after
// "zilk: " on standard error (exit status 1).
#pragma once

#include <string>

#include "core/error.h"

namespace zilk::cli {

using CmdStatus = core::Result<void, std::string>;

inline std::string error_text(const core::ZilkError& e) { return e.to_string(); }

}  // namespace zilk::cli
