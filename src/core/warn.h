// Warnings for the person at the terminal: one line on standard error,
// "zilk: warning: <text>", with control characters and invalid UTF-8 in
// the text made visible (a path or a line read from a file may hold any
// bytes). Every warning the program prints goes through here, so the
// prefix, the escaping and the single write are the same everywhere.
//
// Layers that read or record (store, ingest) never print: they hand their
// warnings back as values, and the command or server prints them here.
#pragma once

#include <string>
#include <string_view>

namespace zilk::core {

inline constexpr std::string_view kWarningPrefix = "zilk: warning: ";

// The whole line warn() writes, line feed included.
std::string warning_line(std::string_view text);
// Writes warning_line(text) to standard error in one write, so that lines
// of several threads or processes sharing it never interleave.
void warn(std::string_view text);

}  // namespace zilk::core
