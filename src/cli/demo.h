// `zilk demo`: a synthetic run through the in-process engine, shown live.
#pragma once

#include <cstdint>

#include "cli/command.h"

namespace zilk::cli {

CmdStatus cmd_demo(uint64_t steps);

}  // namespace zilk::cli
