// Commands that look at past runs: `zilk runs`, `zilk compare`, `zilk export csv`,
// and the plain-text tables they print.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "store/runs.h"

namespace zilk::cli {

CmdStatus cmd_runs(const std::optional<std::filesystem::path>& log_dir);
CmdStatus cmd_compare(const std::filesystem::path& run_a, const std::filesystem::path& run_b);
CmdStatus cmd_export_csv(const std::filesystem::path& run_dir,
                         const std::optional<std::filesystem::path>& output);

// Left-aligned columns two spaces apart, widths counted in characters
// (Unicode scalar values); the last cell is never padded, so no line ends in
// a space. Every line, the header's included, ends with a line feed. Every
// row must have as many cells as the header.
std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

// RUN, PROJECT, STEPS, STATUS, DURATION; runs still going show "-",
// "running", "-".
std::string format_runs(const std::vector<store::RunInfo>& runs);

// METRIC, the display names of a and b (their last path components), and Δ
// (b minus a, signed); values with six decimals, "-" where a run lacks the
// metric, "NaN" for a value stored as null.
std::string format_compare(const std::filesystem::path& a, const std::filesystem::path& b,
                           const std::map<std::string, double>& map_a,
                           const std::map<std::string, double>& map_b);

}  // namespace zilk::cli
