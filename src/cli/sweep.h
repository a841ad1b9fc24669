// `zilk compare` of any number of runs: one row per run (or per group of
// runs) with the configuration keys that differ between them and the last
// and best value of chosen metrics, as a table, JSON lines or CSV; and the
// configuration columns of `zilk runs`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/json.h"
#include "store/runs.h"

namespace zilk::cli {

// What `zilk compare` was asked for beyond two runs side by side.
struct CompareQuery {
  // Runs, or log directories standing for their runs (store::runs_named).
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> project;
  // "NAME", "NAME:min" or "NAME:max"; none: every metric but the `sys/` ones.
  std::vector<std::string> metrics;
  // A column: "NAME" (the metric's best value), "NAME:last", "NAME:min",
  // "NAME:max", or a configuration key.
  std::optional<std::string> sort;
  std::vector<std::string> group_by;  // configuration keys
  bool json = false, csv = false, skip_bad_lines = false;
};

// Whether the query is the two-run form (exactly two paths, neither a log
// directory, and none of the options of the many-run form), which
// cmd_compare prints side by side.
bool is_pair_form(const CompareQuery& query);

CmdStatus cmd_compare_runs(const CompareQuery& query);

// Which way a metric improves.
enum class Goal { Min, Max };
// Max for names that read as a score (accuracy, auc, f1, precision,
// recall, score, reward, bleu, iou, map, top-k, ...), Min otherwise (loss,
// error, perplexity, ...). Only the part after the last "/" counts.
Goal goal_of(std::string_view metric);

// A configuration value as a table or CSV shows it: a string as itself,
// anything else as compact JSON.
std::string config_text(const core::JsonValue& v);

// One run as the many-run compare reads it.
struct ComparedRun {
  std::string shown;                          // the run's directory name (its path when two share one)
  std::optional<std::string> name;            // the name its client gave it
  std::map<std::string, core::JsonValue> config;
  std::map<std::string, store::MetricStats> metrics;
};
// A metric chosen for the columns, with the way it improves.
struct ChosenMetric {
  std::string name;
  Goal goal = Goal::Min;
};

// The rendered outputs of the many-run compare, from runs already read: the
// table (RUN, [NAME,] the keys that differ, then NAME:last and NAME:min or
// NAME:max of each metric), and with `group_by` one row per group (the
// keys, N, then mean ± std of each). `sort`: as CompareQuery::sort;
// a value a row lacks sorts last. Errors name an unknown sort or group key.
enum class CompareFormat { Table, Json, Csv };
core::Result<std::string> format_compare_runs(const std::vector<ComparedRun>& runs,
                                              const std::vector<ChosenMetric>& metrics,
                                              const std::optional<std::string>& sort,
                                              const std::vector<std::string>& group_by, CompareFormat format);

// "mean ± std": the standard deviation to two significant digits and the
// mean to the same decimal place; "mean ± -" for a single value (n < 2).
std::string format_mean_std(double mean, double std, uint64_t n);

// `zilk runs --config KEYS`: the value of each key in each run's
// config.json ("-" where it has none), read on several threads.
std::vector<std::vector<std::optional<core::JsonValue>>> config_columns(
    const std::filesystem::path& log_dir, const std::vector<store::RunInfo>& runs,
    const std::vector<std::string>& keys);

}  // namespace zilk::cli
