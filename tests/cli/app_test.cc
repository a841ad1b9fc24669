#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_util.h"

namespace zilk::cli {
namespace app_test {
namespace {

using zilk::testing::run_zilk;

TEST(CommandLine, StatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // expected in stdout ("" = stdout must be empty)
    const char* err;  // expected in stderr ("" = stderr must be empty)
  };
  const Case cases[] = {
      {{}, 2, "", "Zilk training observability — CLI binary"},
      {{"--version"}, 0, "zilk 0.2.2\n", ""},
      {{"-V"}, 0, "zilk 0.2.2\n", ""},
      {{"--help"}, 0, "slurm-wrap", ""},
      {{"help"}, 0, "Run a built-in synthetic demo with the live dashboard", ""},
      {{"help", "watch"}, 0, "Tail a run directory's `metrics.jsonl` and render it live", ""},
      {{"demo", "--version"}, 2, "", "--version"},
      {{"demo", "--steps", "-1"}, 2, "", "steps"},
      {{"web", "--host", "localhost"}, 2, "", "localhost"},
      {{"web", "--port", "70000"}, 2, "", "--port"},
      {{"web", "--tls-cert", "c.pem"}, 2, "", "--tls-key"},
      {{"web", "--tls-key", "k.pem"}, 2, "", "--tls-cert"},
      {{"web", "--run-dir="}, 2, "", "--run-dir"},
      {{"web", "--metrics-only"}, 2, "", "--metrics-only requires --project"},
      {{"export"}, 2, "", "Export a run's `metrics.jsonl` as CSV"},
      {{"export", "csv", "D", "--run-dir", "E"}, 2, "", "give the run directory once"},
      {{"export", "csv"}, 2, "", "RUN_DIR or --run-dir"},
      {{"compare"}, 2, "", "RUN is required"},
      {{"compare", "A", "B", "C", "--config"}, 2, "", "--config goes with two runs"},
      {{"compare", "A", "--json", "--csv"}, 2, "", "--json excludes --csv"},
      {{"slurm-wrap", "python", "train.py"}, 2, "", "python"},
      {{"slurm-wrap", "--"}, 2, "", "<COMMAND>"},
      {{"slurm-wrap", "-h"}, 0, "Wrap a training command with a sidecar engine (the SLURM pattern)", ""},
      {{"slurm-wrap", "--help"}, 0, "Starts `zilk engine`, points the command at it", ""},
      {{"frobnicate"}, 2, "", "frobnicate"},
      {{"tui"}, 2, "", "error: specify --run-dir or --socket\n"},
      {{"tui", "--compare", "x"}, 2, "", "error: specify --run-dir or --socket\n"},
      {{"web"}, 2, "", "error: specify --run-dir, --socket or --project\n"},
      {{"watch"}, 2, "", "give the run to watch: PATH, or --latest"},
      {{"watch", "a", "--latest"}, 2, "", "give the run to watch: PATH, or --latest"},
      {{"watch", "a", "--log-dir", "l"}, 2, "", "--log-dir goes with --latest"},
      {{"runs", "--status", "nope"}, 2, "", "unknown status nope"},
      {{"completions", "tcsh"}, 2, "", "tcsh"},
      {{"completions"}, 2, "", "SHELL"},
      {{"engine", "--socket", "/tmp/x.sock"}, 2, "", "--project"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = run_zilk(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.out) EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    else EXPECT_EQ(r.out, "");
    if (*c.err) EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    else EXPECT_EQ(r.err, "");
  }
}

// Whole help pages, byte for byte: every subcommand row, option, value name,
// default and description reaches the page in its declared order, and each
// page goes to its stream with its status.
TEST(CommandLine, HelpPagesExact) {
  const std::string top =
      "Zilk training observability — CLI binary\n"
      "Usage: zilk [OPTIONS] SUBCOMMAND\n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print help\n"
      "  -V,--version                Print version\n"
      "\n"
      "Subcommands:\n"
      "  demo                        Run a built-in synthetic demo with the live dashboard\n"
      "  tui                         Attach the dashboard to a run directory or a sidecar socket\n"
      "  watch                       Tail a run directory's `metrics.jsonl` and render it live\n"
      "  web                         Serve the live web dashboard for a run directory or sidecar socket\n"
      "  runs                        List the runs found under a log directory\n"
      "  compare                     Compare runs: two side by side, or many as one row per run (or group)\n"
      "  export                      Export a run's metrics to another format\n"
      "  engine                      Run the sidecar engine: receive events over a socket and persist them\n"
      "  slurm-wrap                  Wrap a training command with a sidecar engine (the SLURM pattern)\n"
      "  completions                 Print a shell completion script (bash, zsh or fish)\n"
      "  help                        Print this message or the help of the given subcommand(s)\n"
      "\n";
  const std::string slurm_options =
      "Usage: zilk slurm-wrap [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print help\n"
      "  --project PROJECT           Project name (default: the one the training script starts its run with, else `$SLURM_JOB_NAME`, else `run`)\n"
      "  --socket SOCKET             Socket path (default: a private directory under `$TMPDIR` made for this task)\n"
      "  --log-dir LOG_DIR           Base log directory passed to the engine (default `./logs`)\n"
      "  --require-recording         Fail without running the command when recording cannot start (default: warn and train)\n"
      "  --all-ranks                 Every task of the job records, each in its own run `<project>-rank<N>` (default: task 0 only)\n"
      "  --resume RUN                Continue a run instead of starting one, as `zilk engine --resume` (default: as $ZILK_RESUME says; a requeued job continues its own run)\n"
      "  --alert-z Z:POSITIVE        Spike alerts above this |z-score| (default 4)\n"
      "  --no-alerts METRIC ...      No anomaly alerts for this metric (repeatable)\n"
      "  --system-metrics SECS|off   Sample the machine's CPU, memory, disk, network and GPUs as `sys/` metrics every SECS seconds, or `off` (default 1, or $ZILK_SYSTEM_METRICS)\n"
      "  --media-max-count N         Record at most N distributions, texts and images in all (default 100000); the rest are dropped and counted\n"
      "  --media-max-bytes N         Record at most N bytes of images and texts (default 1073741824); the rest are dropped and counted\n"
      "\n"
      "Usage: zilk slurm-wrap [OPTIONS] -- <COMMAND>...\n"
      "\n"
      "Arguments:\n"
      "  <COMMAND>...  The training command to run, after `--`\n";
  const std::string slurm_long =
      "Wrap a training command with a sidecar engine (the SLURM pattern).\n"
      "\n"
      "Starts `zilk engine`, points the command at it via `ZILK_MODE=sidecar` + `ZILK_SOCKET`, runs it, then "
      "drains and cleans up.\n" +
      slurm_options;
  const std::string slurm_short = "Wrap a training command with a sidecar engine (the SLURM pattern)\n" + slurm_options;
  const std::string export_group =
      "Export a run's metrics to another format\n"
      "Usage: zilk export [OPTIONS] [SUBCOMMAND]\n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print help\n"
      "\n"
      "Subcommands:\n"
      "  csv                         Export a run's `metrics.jsonl` as CSV (wide rows: step, epoch, phase, then one "
      "column per metric)\n"
      "  columns                     Export a run's metrics as columns of binary numbers (a JSON header line, then "
      "each column), for loading into arrays\n"
      "  distributions               Export a run's distributions as CSV (name, step, min, max, sum, count, bucket "
      "edges, counts)\n"
      "  texts                       Export a run's text samples as CSV (name, step, text) or JSON lines\n"
      "  images                      Copy a run's images into a directory as <name>/<step>.png (or .jpg)\n"
      "\n";
  const std::string compare =
      "Compare runs: two side by side, or many as one row per run (or group)\n"
      "Usage: zilk compare [OPTIONS] RUN...\n"
      "\n"
      "Positionals:\n"
      "  RUN ... REQUIRED            Run directories (or their `metrics.jsonl`), or log directories standing for "
      "their runs\n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print help\n"
      "  --config                    With two runs: also list the configuration keys whose values differ\n"
      "  --project PROJECT           Only the runs of this project\n"
      "  --metric METRIC ...         A metric to show with its last and best value (repeatable, or "
      "comma-separated; default: every metric but the `sys/` ones); `NAME:max` or `NAME:min` says which way is "
      "best, else its name does (`acc`, `f1`, `score`, ...: max)\n"
      "  --sort COLUMN               Sort by a metric's best value, best first (`val/loss`; `val/loss:last` for "
      "the last), or by a configuration key\n"
      "  --group-by KEY ...          One row per value of these configuration keys (comma-separated): mean \u00b1 "
      "std and N\n"
      "  --json Excludes: --csv      One JSON object per run (or group) and line, for scripts\n"
      "  --csv Excludes: --json      CSV, every value in full\n"
      "  --skip-bad-lines            Go on past lines of the metrics file that do not read (a corrupt line), "
      "counting them\n"
      "\n";
  const std::string web =
      "Serve the live web dashboard for a run directory or sidecar socket\n"
      "Usage: zilk web [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print help\n"
      "  --run-dir RUN_DIR           Run directory to tail (`metrics.jsonl` inside it)\n"
      "  --socket SOCKET             Sidecar socket to read events from\n"
      "  --port PORT=8787            TCP port to bind\n"
      "  --host HOST=127.0.0.1       Host/IP to bind. Defaults to loopback; use `0.0.0.0` to expose the dashboard "
      "(e.g. in a container). Pair with `--auth-token-file`/TLS\n"
      "  --compare COMPARE           Prior run directory (or `metrics.jsonl`) to overlay as a baseline\n"
      "  --project PROJECT           Log directory: serve the multi-run project dashboard (overlay every run) "
      "instead of a single live run\n"
      "  --metrics-only Needs: --project\n"
      "                              With `--project`: serve only `/metrics` (Prometheus) and `/healthz`, reading "
      "the log directory's current runs at each scrape instead of loading every run\n"
      "  --auth-token AUTH_TOKEN Excludes: --auth-token-file\n"
      "                              Full-access (admin) bearer token required on every route except `/healthz`; "
      "other users can read it from the command line: prefer `--auth-token-file` or `ZILK_AUTH_TOKEN`. Unset ⇒ no "
      "auth\n"
      "  --auth-token-file FILE Excludes: --auth-token\n"
      "                              File holding the admin token (one line); `ZILK_AUTH_TOKEN` when neither is "
      "given\n"
      "  --viewer-token VIEWER_TOKEN Excludes: --viewer-token-file\n"
      "                              Read-only (viewer) bearer token: single-run dashboards and `/metrics`, not the "
      "`--project` overlay; prefer `--viewer-token-file` or `ZILK_VIEWER_TOKEN`\n"
      "  --viewer-token-file FILE Excludes: --viewer-token\n"
      "                              File holding the viewer token (one line); `ZILK_VIEWER_TOKEN` when neither is "
      "given\n"
      "  --tls-cert TLS_CERT Needs: --tls-key\n"
      "                              PEM certificate chain to serve HTTPS (requires `--tls-key`)\n"
      "  --tls-key TLS_KEY Needs: --tls-cert\n"
      "                              PEM private key to serve HTTPS (requires `--tls-cert`)\n"
      "  --allowed-host NAME ...     Host name the dashboard may be reached by, besides IP addresses, `localhost` "
      "and this machine's names (repeatable); requests naming another host get 421\n"
      "  --trusted-proxy ADDR ...    IP address of a reverse proxy whose `X-Forwarded-Proto` names the scheme pages "
      "are served with (repeatable; loopback is always trusted)\n"
      "\n";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{}, 2, "", top},
      {{"--help"}, 0, top, ""},
      {{"help"}, 0, top, ""},
      {{"slurm-wrap", "--help"}, 0, slurm_long, ""},
      {{"slurm-wrap", "--help", "--", "python", "--help"}, 0, slurm_long, ""},
      {{"slurm-wrap", "-h"}, 0, slurm_short, ""},
      {{"help", "slurm-wrap"}, 0, slurm_short, ""},
      {{"export"}, 2, "", export_group},
      {{"export", "--help"}, 0, export_group, ""},
      {{"compare", "--help"}, 0, compare, ""},
      {{"web", "--help"}, 0, web, ""},
      {{"web", "-h"}, 0, web, ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto r = run_zilk(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The test helper's environment overrides replace what the caller exported
// (the sidecar and demo tests point TMPDIR at their own directory).
TEST(TestHelpers, EnvironmentOverrideReplacesInherited) {
  // The value is copied at once, because the setenv below may invalidate the pointer. After that
  // the pointer only tells whether the variable was set at all.
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", "/tmp", 1);  // the caller's own, which the override must replace
  // The shell prints the value it sees without a newline, then grep counts the TMPDIR entries in
  // the environment. With one entry the two run together as `/override` and `1`, which gives the
  // `/override1` expected below.
  const auto r = zilk::testing::run_process({"/bin/sh", "-c", "printf %s \"$TMPDIR\"; env | grep -c '^TMPDIR='"},
                                            {"TMPDIR=/override"});
  // The environment belongs to the whole test process, so it is put back before any check. A
  // variable that was unset is removed again, not left as an empty string.
  if (before) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "/override1\n");
}

// Looks only for the values, not the text around them. The demo page is not among those compared
// byte for byte above, so its 2000 is checked here.
TEST(CommandLine, HelpShowsDefaults) {
  EXPECT_NE(run_zilk({"demo", "--help"}).out.find("2000"), std::string::npos);
  const auto web = run_zilk({"web", "--help"}).out;
  EXPECT_NE(web.find("8787"), std::string::npos);
  EXPECT_NE(web.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(run_zilk({"slurm-wrap", "--help"}).out.find("run"), std::string::npos);
}

// `web` on a port another program holds names the port and the way out.
TEST(CommandLine, WebOnABusyPortNamesItAndSuggestsAnother) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the kernel picks a free one and getsockname reads it back
  // below. A fixed number could clash with something else on the machine.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  zilk::testing::TempDir run;
  zilk::testing::write_text(run / "metrics.jsonl", "");  // a run, if an empty one
  // The socket stays open until this call returns, so the port is taken for the child's whole
  // life. If `web` did start, it would go on serving, so `timeout` kills it after 60 seconds
  // instead of letting the test hang. When the command ends by itself, `timeout` passes on its
  // exit status, which is the 1 checked below.
  const auto r = zilk::testing::run_process(
      {"/usr/bin/timeout", "-s", "KILL", "60", ZILK_EXE, "web", "--run-dir", run.path().string(), "--port", port});
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zilk: port " + port +
                       " on 127.0.0.1 is already in use (another zilk web?); choose another with --port PORT\n"),
            std::string::npos)
      << r.err;
}

// A mistyped subcommand or option names the nearest real one.
TEST(CommandLine, UnknownWordsSuggestTheNearest) {
  struct Case {
    std::vector<std::string> args;
    const char* suggestion;  // "" = none
  };
  // The slips are swapped letters (`wacth`), a missing letter (`compre`) and a missing hyphen
  // (`--rundir`), in subcommands and in options, including those of the nested `export csv`. The
  // last two rows are far from any real word and must get no suggestion, since a wild guess would
  // mislead.
  const Case cases[] = {
      {{"wacth", "x"}, "did you mean 'watch'?"},
      {{"compre", "a", "b"}, "did you mean 'compare'?"},
      {{"runs", "--log-dri", "x"}, "did you mean '--log-dir'?"},
      {{"watch", "x", "--compre", "y"}, "did you mean '--compare'?"},
      {{"export", "csv", "--rundir", "x"}, "did you mean '--run-dir'?"},
      {{"web", "--prot", "9000"}, "did you mean '--port'?"},
      {{"frobnicate"}, ""},
      {{"runs", "--everything"}, ""},
  };
  for (const auto& c : cases) {
    // The label uses the first two words at most, and the size check covers the row that has only
    // one.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const auto r = run_zilk(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // A row without a suggestion must lack the whole phrase, whatever word might follow it.
    if (*c.suggestion) EXPECT_NE(r.err.find(c.suggestion), std::string::npos) << r.err;
    else EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;
  }
}

// `watch` refuses at once what it could only wait on for ever: a path that
// does not exist, or a log directory; `--latest` picks the newest run.
TEST(CommandLine, WatchRefusesMissingPathsAndLogDirectories) {
  zilk::testing::TempDir tmp;
  const std::string meta = R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p","start_time_secs":)";
  // The shared text stops just before the start time, so the rest of the JSON is added here. This
  // one file makes `logs/old` a run and therefore `logs` a log directory.
  zilk::testing::write_under(tmp.path(), "logs/old/run.meta", meta + "1,\"mode\":\"file\"}");
  // The relative names resolve inside the temporary directory, so the messages can be compared
  // with the short paths as typed.
  const auto missing = run_zilk({"watch", "nowhere"}, {}, tmp.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "zilk: no run directory or metrics file at nowhere\n");
  const auto log_dir = run_zilk({"watch", "logs"}, {}, tmp.path());
  EXPECT_EQ(log_dir.status, 1);
  EXPECT_NE(log_dir.err.find("logs is a log directory"), std::string::npos) << log_dir.err;
  EXPECT_NE(log_dir.err.find("zilk watch --latest --log-dir logs"), std::string::npos) << log_dir.err;
  // `logs/old` is itself a run and has none beneath it, so the search for the newest one comes
  // back empty.
  const auto no_runs = run_zilk({"watch", "--latest", "--log-dir", "logs/old"}, {}, tmp.path());
  EXPECT_EQ(no_runs.status, 1);
  EXPECT_EQ(no_runs.err, "zilk: no runs under logs/old\n");
}

// Completion scripts come from the command table: every subcommand and its
// options, in the three shells' own forms.
TEST(CommandLine, CompletionsAndManualFromTheCommandTable) {
  zilk::testing::TempDir tmp;
  const auto bash = run_zilk({"completions", "bash"});
  ASSERT_EQ(bash.status, 0) << bash.err;
  zilk::testing::write_under(tmp.path(), "zilk.bash", bash.out);
  // Complete as bash would, for a few command lines.
  struct Case { std::string words; std::string want; };
  // The last word is the one being completed. The quoted empty word stands for a cursor after a
  // space, where every subcommand is a candidate.
  const Case cases[] = {
      {"zilk wa", "watch"},
      {"zilk ''", "completions"},
      {"zilk runs --", "--status"},
      {"zilk export csv --", "--output"},
      {"zilk compare --c", "--config"},
      {"zilk slurm-wrap --lo", "--log-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    // Bash normally fills COMP_WORDS and COMP_CWORD before it calls a completion function, so the
    // script does that by hand. `zilk compare --c` makes three words, hence index 2, the word
    // under the cursor. The replies are then printed one per line.
    const std::string script = "source " + (tmp / "zilk.bash").string() + "; COMP_WORDS=(" + c.words +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zilk; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const auto r = zilk::testing::run_process({"/bin/bash", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    // The newlines on both sides make the match a whole line, so a longer candidate that merely
    // contains the word does not count. The one put before the output lets the first line match
    // too.
    EXPECT_NE(("\n" + r.out).find("\n" + c.want + "\n"), std::string::npos) << r.out;
  }
  const auto zsh = run_zilk({"completions", "zsh"});
  // Searching backwards from position 0 is a starts-with test. The tag must be on the first line
  // for zsh to recognise the file as a completion script.
  EXPECT_EQ(zsh.out.rfind("#compdef zilk\n", 0), 0u);
  EXPECT_NE(zsh.out.find("'--status=[Only the runs with this status"), std::string::npos) << zsh.out;
  const auto fish = run_zilk({"completions", "fish"});
  EXPECT_NE(fish.out.find("-n '__fish_use_subcommand' -a watch -d "), std::string::npos) << fish.out;
  // The option is offered once `csv` has been typed. In fish, `-r` says it takes a value and `-F`
  // allows file names for it.
  EXPECT_NE(fish.out.find("-n '__fish_seen_subcommand_from csv' -l output -r -F"), std::string::npos) << fish.out;
  EXPECT_EQ(fish.out.find("-a man "), std::string::npos);  // hidden
  // Left out of the completions but still a working command.
  const auto man = run_zilk({"man"});
  EXPECT_EQ(man.status, 0);
  EXPECT_EQ(man.out.rfind(".TH ZILK 1", 0), 0u);
  EXPECT_NE(man.out.find(".SS \"zilk export csv [OPTIONS] RUN_DIR\""), std::string::npos) << man.out;
  // Roff needs a backslash before each hyphen that must stay a plain minus, and C++ doubles every
  // backslash, so the page itself holds `\-\-log\-dir`.
  EXPECT_NE(man.out.find("\\fB\\-\\-log\\-dir\\fR \\fILOG_DIR\\fR"), std::string::npos);
}

}  // namespace
}  // namespace app_test
}  // namespace zilk::cli
