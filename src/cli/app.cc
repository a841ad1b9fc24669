#include "cli/app.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.h"
#include "cli/demo.h"
#include "cli/live.h"
#include "cli/report.h"
#include "cli/sidecar.h"
#include "core/utf8.h"

namespace zilk::cli {
namespace {

namespace fs = std::filesystem;
using OptPath = std::optional<fs::path>;

constexpr const char* kVersion = "0.2.2";
constexpr const char* kAbout = "Zilk training observability — CLI binary";
constexpr const char* kSlurmShort = "Wrap a training command with a sidecar engine (the SLURM pattern)";
constexpr const char* kSlurmLong =
    "Wrap a training command with a sidecar engine (the SLURM pattern).\n\n"
    "Starts `zilk engine`, points the command at it via `ZILK_MODE=sidecar` + `ZILK_SOCKET`, runs "
    "it, then drains and cleans up.";

// The parsed command, one alternative per subcommand.
struct Demo { uint64_t steps = 2000; };
struct Tui { OptPath run_dir, socket, compare; };
struct Watch { fs::path path; OptPath compare; };
struct Web {
  OptPath run_dir, socket;
  uint16_t port = 8787;
  std::string host = "127.0.0.1";
  OptPath compare, project;
  std::optional<std::string> auth_token, viewer_token;
  OptPath tls_cert, tls_key;
};
struct Runs { OptPath log_dir; };
struct Compare { fs::path run_a, run_b; };
struct ExportCsv { fs::path run_dir; OptPath output; };
struct Engine { std::string project; fs::path socket; OptPath log_dir; };
struct SlurmWrap { std::string project = "run"; OptPath socket, log_dir; std::vector<std::string> command; };
using Commands = std::variant<Demo, Tui, Watch, Web, Runs, Compare, ExportCsv, Engine, SlurmWrap>;

// A command's outcome: the exit status to end with, or the error to report.
using Outcome = core::Result<int, std::string>;

Outcome as_outcome(CmdStatus st) {
  if (st) return 0;
  return st.error();
}

Outcome run_command(const Commands& cmd) {
  struct Visitor {
    CmdStatus operator()(const Demo& c) { return cmd_demo(c.steps); }
    CmdStatus operator()(const Tui& c) { return cmd_tui(c.run_dir, c.socket, c.compare); }
    CmdStatus operator()(const Watch& c) { return cmd_watch(c.path, c.compare); }
    CmdStatus operator()(const Web& c) {
      if (!c.project && !c.run_dir && !c.socket) return std::string("specify --run-dir or --socket");
      return std::string("web: not built yet");
    }
    CmdStatus operator()(const Runs& c) { return cmd_runs(c.log_dir); }
    CmdStatus operator()(const Compare& c) { return cmd_compare(c.run_a, c.run_b); }
    CmdStatus operator()(const ExportCsv& c) { return cmd_export_csv(c.run_dir, c.output); }
    CmdStatus operator()(const Engine&) { return {}; }
    CmdStatus operator()(const SlurmWrap&) { return {}; }
  };
  if (const auto* engine = std::get_if<Engine>(&cmd))
    return cmd_engine(engine->project, engine->socket, engine->log_dir);
  if (const auto* wrap = std::get_if<SlurmWrap>(&cmd))
    return cmd_slurm_wrap(wrap->project, wrap->socket, wrap->log_dir, wrap->command);
  return as_outcome(std::visit(Visitor{}, cmd));
}

// Runs the command and turns its outcome into the exit status.
int dispatch(const Commands& cmd) {
  auto result = run_command(cmd);
  if (result) return *result;
  std::fprintf(stderr, "zilk: %s\n", result.error().c_str());
  return 1;
}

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

// Option helpers: every path is non-empty, every text valid UTF-8.
CLI::Option* path_opt(CLI::App* app, const std::string& name, OptPath& target, const std::string& value_name,
                      const std::string& help) {
  return app
      ->add_option_function<std::string>(name, [&target](const std::string& v) { target = fs::path(v); }, help)
      ->type_name(value_name)
      ->check(kNonEmpty);
}

struct Parser {
  CLI::App app{kAbout, "zilk"};
  Demo demo;
  Tui tui;
  Watch watch;
  Web web;
  Runs runs;
  Compare compare;
  ExportCsv export_csv;
  Engine engine;
  SlurmWrap slurm;
  std::string watch_path, compare_a, compare_b, export_run_dir, engine_socket;
  std::vector<std::string> help_topic;
  CLI::App *demo_c, *tui_c, *watch_c, *web_c, *runs_c, *compare_c, *export_c, *csv_c, *engine_c,
      *slurm_c, *help_c;

  explicit Parser(bool slurm_long_help) {
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string("zilk ") + kVersion, "Print version");
    app.require_subcommand(1);

    const std::string compare_help = "Prior run directory (or `metrics.jsonl`) to overlay as a baseline";
    const std::string run_dir_help = "Run directory to tail (`metrics.jsonl` inside it)";
    const std::string socket_help = "Sidecar socket to read events from";

    demo_c = app.add_subcommand("demo", "Run a built-in synthetic demo with the live dashboard");
    demo_c->add_option("--steps", demo.steps, "Number of steps to simulate")
        ->type_name("STEPS")
        ->capture_default_str()
        ->check(kUnsigned);

    tui_c = app.add_subcommand("tui", "Attach the dashboard to a run directory or a sidecar socket");
    path_opt(tui_c, "--run-dir", tui.run_dir, "RUN_DIR", run_dir_help);
    path_opt(tui_c, "--socket", tui.socket, "SOCKET", socket_help);
    path_opt(tui_c, "--compare", tui.compare, "COMPARE", compare_help);

    watch_c = app.add_subcommand("watch", "Tail a run directory's `metrics.jsonl` and render it live");
    watch_c->add_option("PATH", watch_path, "Run directory (or a `metrics.jsonl` file directly)")
        ->type_name("")
        ->required()
        ->check(kNonEmpty);
    path_opt(watch_c, "--compare", watch.compare, "COMPARE", compare_help);

    web_c = app.add_subcommand("web", "Serve the live web dashboard for a run directory or sidecar socket");
    path_opt(web_c, "--run-dir", web.run_dir, "RUN_DIR", run_dir_help);
    path_opt(web_c, "--socket", web.socket, "SOCKET", socket_help);
    web_c->add_option("--port", web.port, "TCP port to bind")
        ->type_name("PORT")
        ->capture_default_str()
        ->check(kUnsigned);
    web_c->add_option("--host", web.host,
                      "Host/IP to bind. Defaults to loopback; use `0.0.0.0` to expose the dashboard "
                      "(e.g. in a container). Pair with `--auth-token`/TLS")
        ->type_name("HOST")
        ->capture_default_str()
        ->check(kIpLiteral);
    path_opt(web_c, "--compare", web.compare, "COMPARE", compare_help);
    path_opt(web_c, "--project", web.project, "PROJECT",
             "Log directory: serve the multi-run project dashboard (overlay every run) instead of a "
             "single live run");
    web_c->add_option_function<std::string>("--auth-token", [this](const std::string& v) { web.auth_token = v; },
                                            "Full-access (admin) bearer token required on every route except "
                                            "`/healthz` (falls back to `ZILK_AUTH_TOKEN`). Unset ⇒ no auth")
        ->type_name("AUTH_TOKEN")
        ->check(kUtf8);
    web_c->add_option_function<std::string>("--viewer-token", [this](const std::string& v) { web.viewer_token = v; },
                                            "Read-only (viewer) bearer token: single-run dashboards only, not the "
                                            "`--project` overlay (falls back to `ZILK_VIEWER_TOKEN`)")
        ->type_name("VIEWER_TOKEN")
        ->check(kUtf8);
    auto* cert = path_opt(web_c, "--tls-cert", web.tls_cert, "TLS_CERT",
                          "PEM certificate chain to serve HTTPS (requires `--tls-key`)");
    auto* key = path_opt(web_c, "--tls-key", web.tls_key, "TLS_KEY",
                         "PEM private key to serve HTTPS (requires `--tls-cert`)");
    cert->needs(key);
    key->needs(cert);

    runs_c = app.add_subcommand("runs", "List the runs found under a log directory");
    path_opt(runs_c, "--log-dir", runs.log_dir, "LOG_DIR", "Base log directory to scan (default `./logs`)");

    compare_c = app.add_subcommand("compare", "Compare the final metrics of two runs side by side");
    compare_c->add_option("RUN_A", compare_a, "First run directory (or its `metrics.jsonl`)")
        ->type_name("")
        ->required()
        ->check(kNonEmpty);
    compare_c->add_option("RUN_B", compare_b, "Second run directory (or its `metrics.jsonl`)")
        ->type_name("")
        ->required()
        ->check(kNonEmpty);

    export_c = app.add_subcommand("export", "Export a run's metrics to another format");
    csv_c = export_c->add_subcommand(
        "csv", "Export a run's `metrics.jsonl` as CSV (wide rows: step, epoch, phase, then one column per metric)");
    csv_c->add_option("--run-dir", export_run_dir, "Run directory (or a `metrics.jsonl` file directly)")
        ->type_name("RUN_DIR")
        ->required()
        ->check(kNonEmpty);
    path_opt(csv_c, "--output", export_csv.output, "OUTPUT", "Output file (defaults to stdout)");

    engine_c = app.add_subcommand("engine", "Run the sidecar engine: receive events over a socket and persist them");
    engine_c->add_option("--project", engine.project, "Project / experiment name (names the run directory)")
        ->type_name("PROJECT")
        ->required()
        ->check(kUtf8);
    engine_c->add_option("--socket", engine_socket, "Unix socket path to bind and listen on")
        ->type_name("SOCKET")
        ->required()
        ->check(kNonEmpty);
    path_opt(engine_c, "--log-dir", engine.log_dir, "LOG_DIR", "Base log directory (default `./logs`)");

    slurm_c = app.add_subcommand("slurm-wrap", slurm_long_help ? kSlurmLong : kSlurmShort);
    slurm_c->add_option("--project", slurm.project, "Project / experiment name (names the run directory)")
        ->type_name("PROJECT")
        ->capture_default_str()
        ->check(kUtf8);
    path_opt(slurm_c, "--socket", slurm.socket, "SOCKET",
             "Socket path (default `$TMPDIR/zilk-{SLURM_JOB_ID|pid}.sock`)");
    path_opt(slurm_c, "--log-dir", slurm.log_dir, "LOG_DIR",
             "Base log directory passed to the engine (default `./logs`)");
    slurm_c->footer(
        "Usage: zilk slurm-wrap [OPTIONS] -- <COMMAND>...\n\n"
        "Arguments:\n  <COMMAND>...  The training command to run, after `--`");

    help_c = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_c->add_option("SUBCOMMAND", help_topic, "The subcommand whose help to print")->type_name("");
  }

  std::optional<Commands> command() {
    if (demo_c->parsed()) return Commands(demo);
    if (tui_c->parsed()) return Commands(tui);
    if (watch_c->parsed()) {
      watch.path = watch_path;
      return Commands(watch);
    }
    if (web_c->parsed()) return Commands(web);
    if (runs_c->parsed()) return Commands(runs);
    if (compare_c->parsed()) {
      compare.run_a = compare_a;
      compare.run_b = compare_b;
      return Commands(compare);
    }
    if (csv_c->parsed()) {
      export_csv.run_dir = export_run_dir;
      return Commands(export_csv);
    }
    if (engine_c->parsed()) {
      engine.socket = engine_socket;
      return Commands(engine);
    }
    if (slurm_c->parsed()) return Commands(slurm);
    return std::nullopt;
  }
};

// `zilk help [SUBCOMMAND...]`: help on standard output, status 0.
int print_help_topic(Parser& p) {
  CLI::App* target = &p.app;
  std::string path = p.app.get_name();
  for (const auto& name : p.help_topic) {
    CLI::App* sub = nullptr;
    try {
      sub = target->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
    }
    if (!sub || sub == p.help_c) {
      std::fprintf(stderr, "error: unrecognized subcommand '%s'\n", name.c_str());
      return 2;
    }
    target = sub;
    path += " " + name;
  }
  std::cout << target->get_formatter()->make_help(target, path, CLI::AppFormatMode::Normal);
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // slurm-wrap takes its command only after "--", verbatim; the option parser
  // sees just the words before it.
  std::optional<std::vector<std::string>> slurm_command;
  bool slurm_long_help = false;
  if (!args.empty() && args[0] == "slurm-wrap") {
    auto sep = std::find(args.begin(), args.end(), "--");
    slurm_long_help = std::find(args.begin(), sep, "--help") != sep;
    if (sep != args.end()) {
      slurm_command = std::vector<std::string>(sep + 1, args.end());
      args.erase(sep, args.end());
    }
  }

  Parser p(slurm_long_help);
  // Usage lines name the program as it was invoked.
  if (argc > 0 && argv[0] && *argv[0]) p.app.name(fs::path(argv[0]).filename().string());
  if (args.empty()) {
    std::cerr << p.app.help();
    return 2;
  }
  if (args[0].empty() || args[0][0] != '-') {
    const auto subs = p.app.get_subcommands([&](CLI::App* sub) { return sub->get_name() == args[0]; });
    if (subs.empty()) {
      std::cerr << "error: unrecognized subcommand '" << args[0] << "'\n\nFor more information, try '--help'.\n";
      return 2;
    }
  }
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 consumes from the back
  try {
    p.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The help of the innermost parsed subcommand.
    CLI::App* target = &p.app;
    std::string prefix;
    for (;;) {
      auto subs = target->get_subcommands();
      if (subs.empty()) break;
      prefix += (prefix.empty() ? "" : " ") + target->get_name();
      target = subs.front();
    }
    const std::string name = prefix.empty() ? target->get_name() : prefix + " " + target->get_name();
    std::cout << target->get_formatter()->make_help(target, name, CLI::AppFormatMode::Normal);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\nFor more information, try '--help'.\n";
    return 2;
  }

  if (p.help_c->parsed()) return print_help_topic(p);
  if (p.export_c->parsed() && !p.csv_c->parsed()) {
    std::cerr << p.export_c->get_formatter()->make_help(p.export_c, p.app.get_name() + " export",
                                                        CLI::AppFormatMode::Normal);
    return 2;
  }
  if (p.slurm_c->parsed()) {
    if (!slurm_command || slurm_command->empty()) {
      std::cerr << "error: the following required arguments were not provided:\n  -- <COMMAND>...\n\n"
                   "Usage: zilk slurm-wrap [OPTIONS] -- <COMMAND>...\n\nFor more information, try '--help'.\n";
      return 2;
    }
    p.slurm.command = std::move(*slurm_command);
  }
  auto cmd = p.command();
  if (!cmd) {
    std::cerr << p.app.help();
    return 2;
  }
  return dispatch(*cmd);
}

}  // namespace zilk::cli
