// The program's entry: parses the command line and runs one command.
#pragma once

namespace zilk::cli {

// Parses argv, runs the chosen command and returns the exit status: 0 on
// success, 1 after a command failed ("zilk: <error>" on stderr), 2 for usage
// errors. Help and version go to stdout with status 0.
int run(int argc, char** argv);

}  // namespace zilk::cli
