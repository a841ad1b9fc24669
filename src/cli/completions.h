// Shell completions and the manual page, generated from the command table:
// what the parser knows (subcommands, options, help texts) is all they say,
// so they cannot drift from the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zilk::cli {

struct OptionSpec {
  std::string name;        // "--run-dir"
  std::string value_name;  // "RUN_DIR"; empty for a flag
  std::string help;
};

struct CommandSpec {
  std::string name;  // "zilk", "watch", "csv"
  std::string about;
  std::vector<std::string> positionals;  // value names of positional arguments
  std::vector<OptionSpec> options;       // without --help
  std::vector<CommandSpec> subcommands;
};

inline constexpr const char* kCompletionShells[] = {"bash", "zsh", "fish"};

// The completion script for "bash", "zsh" or "fish" (empty for any other).
std::string completion_script(const CommandSpec& root, std::string_view shell);

// The manual page (roff, section 1) of the program.
std::string man_page(const CommandSpec& root, std::string_view version);

// Edit distance between two words (insertions, deletions, substitutions and
// swaps of neighbours each cost 1).
size_t edit_distance(std::string_view a, std::string_view b);
// The candidate nearest to `word`, when near enough to be a likely typo.
std::string nearest(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace zilk::cli
