#include "cli/demo.h"

namespace zilk::cli {

CmdStatus cmd_demo(uint64_t) { return std::string("demo: not built yet"); }

}  // namespace zilk::cli
