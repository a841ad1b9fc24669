#include "cli/app.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/completions.h"
#include "cli/demo.h"
#include "cli/live.h"
#include "cli/report.h"
#include "cli/sidecar.h"
#include "cli/sweep.h"
#include "cli/version.h"
#include "cli/web.h"
#include "core/utf8.h"
#include "store/runs.h"

namespace zilk::cli {
namespace {

namespace fs = std::filesystem;
using OptPath = std::optional<fs::path>;
using Words = std::vector<std::string>;

constexpr const char* kAbout = "Zilk training observability — CLI binary";

// ---------------------------------------------------------------------------
// Option values: every path is non-empty, every text valid UTF-8, every
// number unsigned decimal, every host an IP literal.

const CLI::Validator kNonEmpty(
    [](std::string& s) { return s.empty() ? std::string("a value is required but none was supplied") : std::string(); },
    "", "NONEMPTY");
const CLI::Validator kUtf8(
    [](std::string& s) { return core::is_valid_utf8(s) ? std::string() : std::string("invalid UTF-8 was detected"); },
    "", "UTF8");
// Unsigned decimal only: the parser's own conversion would take "-1".
const CLI::Validator kUnsigned(
    [](std::string& s) {
      if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
        return "invalid digit found in string: " + s;
      return std::string();
    },
    "", "UNSIGNED");
const CLI::Validator kIpLiteral(
    [](std::string& s) {
      unsigned char buf[16];
      if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1)
        return std::string();
      return "invalid IP address syntax: " + s;
    },
    "", "IP");

// An optional path option (`value_name` shown in help).
CLI::Option* path_opt(CLI::App& cmd, const std::string& name, OptPath& target, const std::string& value_name,
                      const std::string& help) {
  return cmd.add_option_function<std::string>(name, [&target](const std::string& v) { target = fs::path(v); }, help)
      ->type_name(value_name)
      ->check(kNonEmpty);
}

// A required path: an option (`--run-dir RUN_DIR`) or, for a name without
// dashes, a positional value.
CLI::Option* required_path(CLI::App& cmd, const std::string& name, fs::path& target, const std::string& value_name,
                           const std::string& help) {
  return cmd.add_option_function<std::string>(name, [&target](const std::string& v) { target = fs::path(v); }, help)
      ->type_name(value_name)
      ->required()
      ->check(kNonEmpty);
}

// An optional text option.
CLI::Option* text_opt(CLI::App& cmd, const std::string& name, std::optional<std::string>& target,
                      const std::string& value_name, const std::string& help) {
  return cmd.add_option_function<std::string>(name, [&target](const std::string& v) { target = v; }, help)
      ->type_name(value_name)
      ->check(kUtf8);
}

const std::string kRunDirHelp = "Run directory to tail (`metrics.jsonl` inside it)";
const std::string kSocketHelp = "Sidecar socket to read events from";
const std::string kCompareHelp = "Prior run directory (or `metrics.jsonl`) to overlay as a baseline";
const std::string kProjectHelp = "Project / experiment name (names the run directory)";
const std::string kRunDirOrFileHelp = "Run directory (or a `metrics.jsonl` file directly)";

// ---------------------------------------------------------------------------
// The subcommands. Each `declare_*` adds one subcommand's options to its
// parser, bound to storage it owns, and returns the call that runs the
// command's handler with the values parsed into them.

// Runs a parsed command: its exit status, or the error `dispatch` prints.
using Handler = std::function<CmdExit()>;

CmdExit exit_status(const CmdStatus& st) {
  if (!st) return st.error();
  return 0;
}

// A usage error found once the values are known (two options of which one
// is needed): said like the parser's own, status 2.
int usage_error(const std::string& message) {
  std::cerr << "error: " << message << "\n\nFor more information, try '--help'.\n";
  return 2;
}

// The web server's bind failing on a port in use, said with the port and
// the way out.
CmdStatus explain_busy_port(CmdStatus st, const std::string& host, uint16_t port) {
  if (st || st.error().to_string().find("Address already in use") == std::string::npos) return st;
  return core::ZilkError::message("port " + std::to_string(port) + " on " + host +
                                  " is already in use (another zilk web?); choose another with --port PORT");
}

// A flag (no value).
CLI::Option* flag(CLI::App& cmd, const std::string& name, bool& target, const std::string& help) {
  return cmd.add_flag(name, target, help);
}

Handler declare_demo(CLI::App& cmd, const Words&) {
  auto steps = std::make_shared<uint64_t>(2000);
  cmd.add_option("--steps", *steps, "Number of steps to simulate")
      ->type_name("STEPS")
      ->capture_default_str()
      ->check(kUnsigned);
  return [steps] { return exit_status(cmd_demo(*steps)); };
}

Handler declare_tui(CLI::App& cmd, const Words&) {
  struct Args { OptPath run_dir, socket, compare; };
  auto a = std::make_shared<Args>();
  path_opt(cmd, "--run-dir", a->run_dir, "RUN_DIR", kRunDirHelp);
  path_opt(cmd, "--socket", a->socket, "SOCKET", kSocketHelp);
  path_opt(cmd, "--compare", a->compare, "COMPARE", kCompareHelp);
  return [a]() -> CmdExit {
    if (!a->run_dir && !a->socket) return usage_error("specify --run-dir or --socket");
    return exit_status(cmd_tui(a->run_dir, a->socket, a->compare));
  };
}

Handler declare_watch(CLI::App& cmd, const Words&) {
  struct Args { OptPath path, compare, log_dir; bool latest = false; };
  auto a = std::make_shared<Args>();
  path_opt(cmd, "PATH", a->path, "", kRunDirOrFileHelp);
  path_opt(cmd, "--compare", a->compare, "COMPARE", kCompareHelp);
  flag(cmd, "--latest", a->latest, "Follow the newest run under the log directory instead of PATH");
  path_opt(cmd, "--log-dir", a->log_dir, "LOG_DIR", "Log directory for `--latest` (default `./logs`)");
  return [a]() -> CmdExit {
    if (a->latest == a->path.has_value()) return usage_error("give the run to watch: PATH, or --latest");
    if (a->log_dir && !a->latest) return usage_error("--log-dir goes with --latest");
    if (!a->latest) return exit_status(cmd_watch(*a->path, a->compare));
    return exit_status(cmd_watch_latest(a->log_dir.value_or("logs"), a->compare));
  };
}

Handler declare_web(CLI::App& cmd, const Words&) {
  auto o = std::make_shared<WebOptions>();
  path_opt(cmd, "--run-dir", o->run_dir, "RUN_DIR", kRunDirHelp);
  path_opt(cmd, "--socket", o->socket, "SOCKET", kSocketHelp);
  cmd.add_option("--port", o->port, "TCP port to bind")->type_name("PORT")->capture_default_str()->check(kUnsigned);
  cmd.add_option("--host", o->host,
                 "Host/IP to bind. Defaults to loopback; use `0.0.0.0` to expose the dashboard "
                 "(e.g. in a container). Pair with `--auth-token-file`/TLS")
      ->type_name("HOST")
      ->capture_default_str()
      ->check(kIpLiteral);
  path_opt(cmd, "--compare", o->compare, "COMPARE", kCompareHelp);
  auto* project = path_opt(cmd, "--project", o->project, "PROJECT",
                           "Log directory: serve the multi-run project dashboard (overlay every run) instead "
                           "of a single live run");
  cmd.add_flag("--metrics-only", o->metrics_only,
               "With `--project`: serve only `/metrics` (Prometheus) and `/healthz`, reading the log "
               "directory's current runs at each scrape instead of loading every run")
      ->needs(project);
  auto* admin = text_opt(cmd, "--auth-token", o->auth_token, "AUTH_TOKEN",
                         "Full-access (admin) bearer token required on every route except `/healthz`; other "
                         "users can read it from the command line: prefer `--auth-token-file` or "
                         "`ZILK_AUTH_TOKEN`. Unset ⇒ no auth");
  auto* admin_file = path_opt(cmd, "--auth-token-file", o->auth_token_file, "FILE",
                              "File holding the admin token (one line); `ZILK_AUTH_TOKEN` when neither is given");
  admin->excludes(admin_file);
  auto* viewer = text_opt(cmd, "--viewer-token", o->viewer_token, "VIEWER_TOKEN",
                          "Read-only (viewer) bearer token: single-run dashboards and `/metrics`, not the "
                          "`--project` overlay; prefer `--viewer-token-file` or `ZILK_VIEWER_TOKEN`");
  auto* viewer_file = path_opt(cmd, "--viewer-token-file", o->viewer_token_file, "FILE",
                               "File holding the viewer token (one line); `ZILK_VIEWER_TOKEN` when neither is given");
  viewer->excludes(viewer_file);
  auto* cert = path_opt(cmd, "--tls-cert", o->tls_cert, "TLS_CERT",
                        "PEM certificate chain to serve HTTPS (requires `--tls-key`)");
  auto* key = path_opt(cmd, "--tls-key", o->tls_key, "TLS_KEY", "PEM private key to serve HTTPS (requires `--tls-cert`)");
  cert->needs(key);
  key->needs(cert);
  cmd.add_option("--allowed-host", o->allowed_hosts,
                 "Host name the dashboard may be reached by, besides IP addresses, `localhost` and this "
                 "machine's names (repeatable); requests naming another host get 421")
      ->type_name("NAME")
      ->allow_extra_args(false);
  cmd.add_option("--trusted-proxy", o->trusted_proxies,
                 "IP address of a reverse proxy whose `X-Forwarded-Proto` names the scheme pages are served "
                 "with (repeatable; loopback is always trusted)")
      ->type_name("ADDR")
      ->allow_extra_args(false)
      ->check(kIpLiteral);
  return [o]() -> CmdExit {
    if (!o->run_dir && !o->socket && !o->project) return usage_error("specify --run-dir, --socket or --project");
    return exit_status(explain_busy_port(cmd_web(*o), o->host, o->port));
  };
}

// --status values: the statuses a run can have, in any case.
const CLI::Validator kRunStatus(
    [](std::string& s) {
      std::string lower = s;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const char* status : kRunStatuses)
        if (lower == status) return std::string();
      return "unknown status " + s + ": one of running, suspended, lost, completed, interrupted, failed";
    },
    "", "STATUS");

Handler declare_runs(CLI::App& cmd, const Words&) {
  auto q = std::make_shared<RunsQuery>();
  path_opt(cmd, "--log-dir", q->log_dir, "LOG_DIR", "Base log directory to scan (default `./logs`)");
  text_opt(cmd, "--project", q->project, "PROJECT", "Only the runs of this project");
  text_opt(cmd, "--status", q->status, "STATUS",
           "Only the runs with this status: running, suspended, lost, completed, interrupted or failed")
      ->check(kRunStatus);
  flag(cmd, "--json", q->json, "One JSON object per run and line, for scripts");
  cmd.add_option("--config", q->config,
                 "Show these configuration keys as columns (comma-separated; nested keys joined with `.`: "
                 "`optim.lr,seed`)")
      ->type_name("KEYS")
      ->delimiter(',')
      ->check(kUtf8);
  return [q] { return exit_status(cmd_runs(*q)); };
}

Handler declare_compare(CLI::App& cmd, const Words&) {
  struct Args { std::vector<std::string> paths; CompareQuery q; bool config = false; };
  auto a = std::make_shared<Args>();
  cmd.add_option("RUN", a->paths,
                 "Run directories (or their `metrics.jsonl`), or log directories standing for their runs")
      ->type_name("")
      ->required()
      ->check(kNonEmpty);
  flag(cmd, "--config", a->config, "With two runs: also list the configuration keys whose values differ");
  text_opt(cmd, "--project", a->q.project, "PROJECT", "Only the runs of this project");
  cmd.add_option("--metric", a->q.metrics,
                 "A metric to show with its last and best value (repeatable, or comma-separated; default: every "
                 "metric but the `sys/` ones); `NAME:max` or `NAME:min` says which way is best, else its name does "
                 "(`acc`, `f1`, `score`, ...: max)")
      ->type_name("METRIC")
      ->delimiter(',')
      ->check(kUtf8);
  text_opt(cmd, "--sort", a->q.sort, "COLUMN",
           "Sort by a metric's best value, best first (`val/loss`; `val/loss:last` for the last), or by a "
           "configuration key");
  cmd.add_option("--group-by", a->q.group_by,
                 "One row per value of these configuration keys (comma-separated): mean \u00b1 std and N")
      ->type_name("KEY")
      ->delimiter(',')
      ->check(kUtf8);
  auto* json = flag(cmd, "--json", a->q.json, "One JSON object per run (or group) and line, for scripts");
  auto* csv = flag(cmd, "--csv", a->q.csv, "CSV, every value in full");
  json->excludes(csv);
  flag(cmd, "--skip-bad-lines", a->q.skip_bad_lines, kSkipBadLinesHelp);
  return [a]() -> CmdExit {
    for (const std::string& p : a->paths) a->q.paths.emplace_back(p);
    if (is_pair_form(a->q))
      return exit_status(cmd_compare(a->q.paths[0], a->q.paths[1], a->config, a->q.skip_bad_lines));
    if (a->config) return usage_error("--config goes with two runs compared side by side");
    return exit_status(cmd_compare_runs(a->q));
  };
}

Handler declare_export_csv(CLI::App& cmd, const Words&) {
  struct Args {
    std::vector<std::string> run_dirs;
    OptPath run_dir_option, output, output_dir;
    std::optional<std::string> project;
    bool skip_bad_lines = false, system = false;
  };
  auto a = std::make_shared<Args>();
  cmd.add_option("RUN_DIR", a->run_dirs,
                 "Run directory (or a `metrics.jsonl` file directly); several, or a log directory, for many runs")
      ->type_name("")
      ->check(kNonEmpty);
  path_opt(cmd, "--run-dir", a->run_dir_option, "RUN_DIR", kRunDirOrFileHelp);
  auto* output = path_opt(cmd, "--output", a->output, "OUTPUT",
                          "Output file (defaults to stdout); of many runs, one long table with a `run` column");
  auto* output_dir = path_opt(cmd, "--output-dir", a->output_dir, "DIR",
                              "Of many runs: one file per run, `DIR/<run>.csv` (DIR is made when missing)");
  output->excludes(output_dir);
  text_opt(cmd, "--project", a->project, "PROJECT", "Of a log directory: only the runs of this project");
  flag(cmd, "--system", a->system, "Export the machine's samples (sys/ metrics) instead of the training's rows");
  flag(cmd, "--skip-bad-lines", a->skip_bad_lines, kSkipBadLinesHelp);
  return [a]() -> CmdExit {
    if (a->run_dirs.empty() == !a->run_dir_option.has_value())
      return usage_error("give the run directory once: RUN_DIR or --run-dir RUN_DIR");
    std::vector<fs::path> paths(a->run_dirs.begin(), a->run_dirs.end());
    if (a->run_dir_option) paths.push_back(*a->run_dir_option);
    if (paths.size() == 1 && !a->output_dir && !a->project && store::names_a_run(paths[0]))
      return exit_status(cmd_export_csv(paths[0], a->output, a->skip_bad_lines, a->system));
    if (a->system) return usage_error("--system exports the machine's samples of one run: give one run directory");
    return exit_status(cmd_export_csv_many(paths, a->project, a->output, a->output_dir, a->skip_bad_lines));
  };
}

Handler declare_export_columns(CLI::App& cmd, const Words&) {
  struct Args { fs::path run_dir; OptPath output; bool skip_bad_lines = false; };
  auto a = std::make_shared<Args>();
  required_path(cmd, "RUN_DIR", a->run_dir, "", kRunDirOrFileHelp);
  path_opt(cmd, "--output", a->output, "OUTPUT", "Output file (defaults to stdout)");
  flag(cmd, "--skip-bad-lines", a->skip_bad_lines, kSkipBadLinesHelp);
  return [a] { return exit_status(cmd_export_columns(a->run_dir, a->output, a->skip_bad_lines)); };
}

// The command table as the parser holds it, for completions and the manual.
CommandSpec spec_of(const CLI::App& app) {
  CommandSpec spec{app.get_name(), app.get_description(), {}, {}, {}};
  for (const CLI::Option* opt : app.get_options()) {
    if (opt == app.get_help_ptr()) continue;
    if (opt->get_positional()) {
      spec.positionals.push_back(opt->get_name(true));
      continue;
    }
    if (opt->get_lnames().empty()) continue;
    spec.options.push_back({"--" + opt->get_lnames().front(), opt->get_type_size() == 0 ? "" : opt->get_type_name(),
                            opt->get_description()});
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* a) { return !a->get_group().empty() && a->get_name() != "help"; }))
    spec.subcommands.push_back(spec_of(*sub));
  return spec;
}

const CLI::App& root_of(const CLI::App& app) {
  const CLI::App* at = &app;
  while (at->get_parent()) at = at->get_parent();
  return *at;
}

Handler declare_completions(CLI::App& cmd, const Words&) {
  auto shell = std::make_shared<std::string>();
  cmd.add_option("SHELL", *shell, "The shell: bash, zsh or fish")->required()->check(CLI::IsMember({"bash", "zsh", "fish"}));
  return [&cmd, shell]() -> CmdExit {
    std::cout << completion_script(spec_of(root_of(cmd)), *shell);
    return 0;
  };
}

Handler declare_man(CLI::App& cmd, const Words&) {
  return [&cmd]() -> CmdExit {
    std::cout << man_page(spec_of(root_of(cmd)), kVersion);
    return 0;
  };
}

void add_system_metrics_option(CLI::App& cmd, std::optional<std::string>& every) {
  cmd.add_option("--system-metrics", every,
                 "Sample the machine's CPU, memory, disk, network and GPUs as `sys/` metrics every SECS seconds, "
                 "or `off` (default 1, or $ZILK_SYSTEM_METRICS)")
      ->type_name("SECS|off");
}

void add_alert_options(CLI::App& cmd, std::optional<double>& z, std::vector<std::string>& off) {
  cmd.add_option("--alert-z", z, "Spike alerts above this |z-score| (default 4)")
      ->type_name("Z")
      ->check(CLI::PositiveNumber);
  cmd.add_option("--no-alerts", off, "No anomaly alerts for this metric (repeatable)")
      ->type_name("METRIC")
      ->check(kUtf8);
}

void add_media_options(CLI::App& cmd, std::optional<uint64_t>& count, std::optional<uint64_t>& bytes) {
  cmd.add_option("--media-max-count", count,
                 "Record at most N distributions, texts and images in all (default 100000); the rest are dropped "
                 "and counted")
      ->type_name("N");
  cmd.add_option("--media-max-bytes", bytes,
                 "Record at most N bytes of images and texts (default 1073741824); the rest are dropped and counted")
      ->type_name("N");
}

Handler declare_engine(CLI::App& cmd, const Words&) {
  auto a = std::make_shared<EngineArgs>();
  cmd.add_option("--project", a->project, kProjectHelp)->type_name("PROJECT")->required()->check(kUtf8);
  required_path(cmd, "--socket", a->socket, "SOCKET", "Unix socket path to bind and listen on");
  path_opt(cmd, "--log-dir", a->log_dir, "LOG_DIR", "Base log directory (default `./logs`)");
  // Set by slurm-wrap, not documented for people.
  cmd.add_flag("--project-from-client", a->project_from_client)->group("");
  cmd.add_option("--supervisor-fd", a->supervisor_fd)->group("");
  cmd.add_option("--resume", a->resume,
                 "Continue a run instead of starting one: `latest` (the project's newest run, or a new run when it "
                 "has none), a run directory or a run id")
      ->type_name("RUN")
      ->check(kUtf8);
  add_alert_options(cmd, a->alert_z, a->no_alerts);
  add_system_metrics_option(cmd, a->system_metrics);
  add_media_options(cmd, a->media_max_count, a->media_max_bytes);
  return [a] { return cmd_engine(*a); };
}

Handler declare_slurm_wrap(CLI::App& cmd, const Words& command) {
  auto a = std::make_shared<WrapArgs>();
  cmd.add_option("--project", a->project,
                 "Project name (default: the one the training script starts its run with, else `$SLURM_JOB_NAME`, "
                 "else `run`)")
      ->type_name("PROJECT")
      ->check(kUtf8);
  path_opt(cmd, "--socket", a->socket, "SOCKET",
           "Socket path (default: a private directory under `$TMPDIR` made for this task)");
  path_opt(cmd, "--log-dir", a->log_dir, "LOG_DIR", "Base log directory passed to the engine (default `./logs`)");
  cmd.add_flag("--require-recording", a->require_recording,
               "Fail without running the command when recording cannot start (default: warn and train)");
  cmd.add_flag("--all-ranks", a->all_ranks,
               "Every task of the job records, each in its own run `<project>-rank<N>` (default: task 0 only)");
  cmd.add_option("--resume", a->resume,
                 "Continue a run instead of starting one, as `zilk engine --resume` (default: as $ZILK_RESUME "
                 "says; a requeued job continues its own run)")
      ->type_name("RUN")
      ->check(kUtf8);
  add_alert_options(cmd, a->alert_z, a->no_alerts);
  add_system_metrics_option(cmd, a->system_metrics);
  add_media_options(cmd, a->media_max_count, a->media_max_bytes);
  return [a, command] {
    a->command = command;
    return cmd_slurm_wrap(*a);
  };
}

// One row per subcommand. The parser, the help listings and pages, and the
// dispatch are all built from these tables, in their order.
struct Subcommand {
  const char* name;
  // One line: the subcommand lists, `-h`, and the head of its help page.
  const char* about;
  // Null for a group, which only holds `nested` subcommands (one of them
  // is required; without one the group's help is the answer).
  Handler (*declare)(CLI::App& cmd, const Words& after_separator) = nullptr;
  std::span<const Subcommand> nested = {};
  // Shown by `--help` in place of `about`.
  const char* long_about = nullptr;
  // For a subcommand that runs a command of the user's: the value name of
  // the words taken verbatim after "--" (one or more are required) and
  // their help.
  const char* trailing = nullptr;
  const char* trailing_help = nullptr;
  // Left out of help listings and completions (the manual page's source).
  bool hidden = false;
};

Handler declare_export_media(CLI::App& cmd, const Words& words) {
  struct Args { fs::path run_dir; OptPath output; bool jsonl = false, skip_bad_lines = false; };
  auto a = std::make_shared<Args>();
  const std::string kind = cmd.get_name();
  required_path(cmd, "RUN_DIR", a->run_dir, "", "Run directory (or its `events.jsonl`)");
  path_opt(cmd, "--output", a->output, "OUTPUT", "Output file (defaults to stdout)");
  if (kind == "texts") flag(cmd, "--jsonl", a->jsonl, "JSON lines ({\"name\", \"step\", \"text\"}) instead of CSV");
  flag(cmd, "--skip-bad-lines", a->skip_bad_lines, "Go on past lines of `events.jsonl` that do not read, counting them");
  (void)words;
  return [a, kind] { return exit_status(cmd_export_media(a->run_dir, a->output, kind, a->jsonl, a->skip_bad_lines)); };
}

Handler declare_export_images(CLI::App& cmd, const Words&) {
  struct Args { fs::path run_dir, out_dir; bool skip_bad_lines = false; };
  auto a = std::make_shared<Args>();
  required_path(cmd, "RUN_DIR", a->run_dir, "", "Run directory");
  required_path(cmd, "DIR", a->out_dir, "", "Directory to copy the images into (made when missing)");
  flag(cmd, "--skip-bad-lines", a->skip_bad_lines, "Go on past lines of `events.jsonl` that do not read, counting them");
  return [a] { return exit_status(cmd_export_images(a->run_dir, a->out_dir, a->skip_bad_lines)); };
}

constexpr Subcommand kExportFormats[] = {
    {.name = "csv",
     .about = "Export a run's `metrics.jsonl` as CSV (wide rows: step, epoch, phase, then one column per metric)",
     .declare = declare_export_csv},
    {.name = "columns",
     .about = "Export a run's metrics as columns of binary numbers (a JSON header line, then each column), "
              "for loading into arrays",
     .declare = declare_export_columns},
    {.name = "distributions",
     .about = "Export a run's distributions as CSV (name, step, min, max, sum, count, bucket edges, counts)",
     .declare = declare_export_media},
    {.name = "texts",
     .about = "Export a run's text samples as CSV (name, step, text) or JSON lines",
     .declare = declare_export_media},
    {.name = "images",
     .about = "Copy a run's images into a directory as <name>/<step>.png (or .jpg)",
     .declare = declare_export_images},
};

constexpr Subcommand kSubcommands[] = {
    {.name = "demo", .about = "Run a built-in synthetic demo with the live dashboard", .declare = declare_demo},
    {.name = "tui", .about = "Attach the dashboard to a run directory or a sidecar socket", .declare = declare_tui},
    {.name = "watch", .about = "Tail a run directory's `metrics.jsonl` and render it live", .declare = declare_watch},
    {.name = "web",
     .about = "Serve the live web dashboard for a run directory or sidecar socket",
     .declare = declare_web},
    {.name = "runs", .about = "List the runs found under a log directory", .declare = declare_runs},
    {.name = "compare", .about = "Compare runs: two side by side, or many as one row per run (or group)", .declare = declare_compare},
    {.name = "export", .about = "Export a run's metrics to another format", .nested = kExportFormats},
    {.name = "engine",
     .about = "Run the sidecar engine: receive events over a socket and persist them",
     .declare = declare_engine},
    {.name = "slurm-wrap",
     .about = "Wrap a training command with a sidecar engine (the SLURM pattern)",
     .declare = declare_slurm_wrap,
     .long_about = "Wrap a training command with a sidecar engine (the SLURM pattern).\n\n"
                   "Starts `zilk engine`, points the command at it via `ZILK_MODE=sidecar` + `ZILK_SOCKET`, "
                   "runs it, then drains and cleans up.",
     .trailing = "COMMAND",
     .trailing_help = "The training command to run, after `--`"},
    {.name = "completions",
     .about = "Print a shell completion script (bash, zsh or fish)",
     .declare = declare_completions},
    {.name = "man", .about = "Print the manual page (roff)", .declare = declare_man, .hidden = true},
};

// The usage of a subcommand that takes trailing words. The program is
// named "zilk" here whatever it was invoked as.
std::string trailing_usage(const Subcommand& def) {
  return std::string("Usage: zilk ") + def.name + " [OPTIONS] -- <" + def.trailing + ">...";
}

// A subcommand as declared on the parser.
struct Node {
  const Subcommand* def;
  CLI::App* app;
  Handler handler;  // empty for a group
  std::vector<Node> nested;
};

// The parser built from the tables, for one invocation.
class CommandLine {
 public:
  // `after_separator`: the words after "--" for a subcommand that takes
  // them (the parser never sees those).
  explicit CommandLine(const Words& after_separator) {
    app_.set_help_flag("-h,--help", "Print help");
    app_.set_version_flag("-V,--version", std::string("zilk ") + kVersion, "Print version");
    app_.require_subcommand(1);
    for (const Subcommand& def : kSubcommands) nodes_.push_back(declare(app_, def, after_separator));
    help_ = app_.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_->add_option("SUBCOMMAND", help_topic_, "The subcommand whose help to print")->type_name("");
  }

  CLI::App& app() { return app_; }
  const std::vector<Node>& nodes() const { return nodes_; }
  bool help_requested() const { return help_->parsed(); }

  // `zilk help [SUBCOMMAND...]`: help on standard output, status 0.
  int print_help_topic() {
    CLI::App* target = &app_;
    std::string path = app_.get_name();
    for (const auto& name : help_topic_) {
      CLI::App* sub = nullptr;
      try {
        sub = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      if (!sub || sub == help_) {
        std::fprintf(stderr, "error: unrecognized subcommand '%s'\n", name.c_str());
        return 2;
      }
      target = sub;
      path += " " + name;
    }
    std::cout << help_page(target, path);
    return 0;
  }

  // The help of the innermost subcommand parsed so far, with its long
  // description when `long_form`.
  std::string innermost_help(bool long_form) {
    CLI::App* target = &app_;
    std::string prefix;
    for (;;) {
      auto subs = target->get_subcommands();
      if (subs.empty()) break;
      prefix += (prefix.empty() ? "" : " ") + target->get_name();
      target = subs.front();
    }
    const std::string name = prefix.empty() ? target->get_name() : prefix + " " + target->get_name();
    if (long_form)
      if (const Node* node = find(nodes_, target); node && node->def->long_about)
        target->description(node->def->long_about);
    return help_page(target, name);
  }

  // The innermost subcommand parsed so far (the program itself when none).
  const CLI::App& innermost() {
    CLI::App* target = &app_;
    for (;;) {
      auto subs = target->get_subcommands();
      if (subs.empty()) return *target;
      target = subs.front();
    }
  }

  static std::string help_page(CLI::App* target, const std::string& path) {
    return target->get_formatter()->make_help(target, path, CLI::AppFormatMode::Normal);
  }

 private:
  static Node declare(CLI::App& parent, const Subcommand& def, const Words& after_separator) {
    Node node{&def, parent.add_subcommand(def.name, def.about), {}, {}};
    if (def.hidden) node.app->group("");
    if (def.declare) node.handler = def.declare(*node.app, after_separator);
    for (const Subcommand& sub : def.nested) node.nested.push_back(declare(*node.app, sub, after_separator));
    if (def.trailing)
      node.app->footer(trailing_usage(def) + "\n\nArguments:\n  <" + def.trailing + ">...  " + def.trailing_help);
    return node;
  }

  static const Node* find(const std::vector<Node>& nodes, const CLI::App* app) {
    for (const Node& n : nodes) {
      if (n.app == app) return &n;
      if (const Node* inner = find(n.nested, app)) return inner;
    }
    return nullptr;
  }

  CLI::App app_{kAbout, "zilk"};
  std::vector<Node> nodes_;
  CLI::App* help_ = nullptr;
  std::vector<std::string> help_topic_;
};

// "\n  did you mean 'watch'?\n" when `word` looks like a typo of one of
// `names`; empty otherwise.
std::string suggestion(const std::string& word, const std::vector<std::string>& names) {
  const std::string near = nearest(word, names);
  return near.empty() ? std::string() : "\n  did you mean '" + near + "'?\n";
}

// For each word that looks like an option the command does not have, the
// nearest one it has.
std::string option_suggestions(const CLI::App& cmd, const Words& args) {
  std::vector<std::string> known;
  for (const CLI::Option* opt : cmd.get_options())
    for (const std::string& l : opt->get_lnames()) known.push_back("--" + l);
  std::string out;
  for (const std::string& arg : args) {
    if (arg.rfind("--", 0) != 0 || arg == "--") continue;
    const std::string name = arg.substr(0, arg.find('='));
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    out += suggestion(name, known);
  }
  return out;
}

// Runs the command and turns its outcome into the exit status: the one
// place a command's error is printed.
int dispatch(const Handler& handler) {
  CmdExit result = handler();
  if (result) return *result;
  // Error texts quote names and lines from run files and the wire.
  std::fprintf(stderr, "zilk: %s\n", core::escape_for_terminal(result.error().to_string()).c_str());
  return 1;
}

const Subcommand* top_level(const std::string& name) {
  for (const Subcommand& def : kSubcommands)
    if (name == def.name) return &def;
  return nullptr;
}

}  // namespace

int run(int argc, char** argv) {
  Words args(argv + 1, argv + argc);
  // A subcommand that runs a command of the user's takes it only after
  // "--", verbatim; the option parser sees just the words before it.
  std::optional<Words> after_separator;
  if (const Subcommand* def = args.empty() ? nullptr : top_level(args[0]); def && def->trailing) {
    auto sep = std::find(args.begin(), args.end(), "--");
    if (sep != args.end()) {
      after_separator = Words(sep + 1, args.end());
      args.erase(sep, args.end());
    }
  }
  const bool long_help = std::find(args.begin(), args.end(), "--help") != args.end();

  CommandLine cl(after_separator.value_or(Words{}));
  // Usage lines name the program as it was invoked.
  if (argc > 0 && argv[0] && *argv[0]) cl.app().name(fs::path(argv[0]).filename().string());
  if (args.empty()) {
    std::cerr << cl.app().help();
    return 2;
  }
  if (args[0].empty() || args[0][0] != '-') {
    const auto subs = cl.app().get_subcommands([&](CLI::App* sub) { return sub->get_name() == args[0]; });
    if (subs.empty()) {
      std::vector<std::string> names;
      for (const Subcommand& def : kSubcommands)
        if (!def.hidden) names.push_back(def.name);
      std::cerr << "error: unrecognized subcommand '" << args[0] << "'\n" << suggestion(args[0], names)
                << "\nFor more information, try '--help'.\n";
      return 2;
    }
  }
  Words reversed(args.rbegin(), args.rend());  // CLI11 consumes from the back
  try {
    cl.app().parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << cl.innermost_help(long_help);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n" << option_suggestions(cl.innermost(), args)
              << "\nFor more information, try '--help'.\n";
    return 2;
  }

  if (cl.help_requested()) return cl.print_help_topic();
  // Down the parsed subcommands to the one that runs.
  const std::vector<Node>* level = &cl.nodes();
  std::string path = cl.app().get_name();
  for (;;) {
    auto parsed = std::find_if(level->begin(), level->end(), [](const Node& n) { return n.app->parsed(); });
    if (parsed == level->end()) break;
    const Node& node = *parsed;
    path += std::string(" ") + node.def->name;
    if (!node.handler) {
      if (std::none_of(node.nested.begin(), node.nested.end(), [](const Node& n) { return n.app->parsed(); })) {
        std::cerr << CommandLine::help_page(node.app, path);
        return 2;
      }
      level = &node.nested;
      continue;
    }
    if (node.def->trailing && (!after_separator || after_separator->empty())) {
      std::cerr << "error: the following required arguments were not provided:\n  -- <" << node.def->trailing
                << ">...\n\n"
                << trailing_usage(*node.def) << "\n\nFor more information, try '--help'.\n";
      return 2;
    }
    return dispatch(node.handler);
  }
  std::cerr << cl.app().help();
  return 2;
}

}  // namespace zilk::cli
