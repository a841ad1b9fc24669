/*
 * Passes the command line to zilk::cli::run and exits with its result.
 */
#include "cli/app.h"

int main(int argc, char** argv) { return zilk::cli::run(argc, argv); }
