// What a command handler returns. A handler that fails returns the error;
// the dispatcher alone prints it ("zilk: " and its text on standard error)
// and exits with status 1. Failures a command words itself are
// core::ZilkError::message values.
#pragma once

#include "core/error.h"

namespace zilk::cli {

// A command that ends with status 0 on success.
using CmdStatus = core::Status;
// A command that chooses its own exit status (the wrapped job's status,
// 128 + the number of the signal that stopped it).
using CmdExit = core::Result<int>;

}  // namespace zilk::cli
