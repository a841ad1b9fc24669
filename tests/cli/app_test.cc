#include <gtest/gtest.h>

#include "test_util.h"

namespace zilk::cli {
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
      {{"export"}, 2, "", "Export a run's `metrics.jsonl` as CSV"},
      {{"export", "csv", "D"}, 2, "", "--run-dir"},
      {{"compare", "A"}, 2, "", "RUN_B"},
      {{"slurm-wrap", "python", "train.py"}, 2, "", "python"},
      {{"slurm-wrap", "--"}, 2, "", "<COMMAND>"},
      {{"slurm-wrap", "-h"}, 0, "Wrap a training command with a sidecar engine (the SLURM pattern)", ""},
      {{"slurm-wrap", "--help"}, 0, "Starts `zilk engine`, points the command at it", ""},
      {{"frobnicate"}, 2, "", "frobnicate"},
      {{"tui"}, 1, "", "zilk: specify --run-dir or --socket\n"},
      {{"web"}, 1, "", "zilk: specify --run-dir or --socket\n"},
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

// The test helper's environment overrides replace what the caller exported
// (the sidecar and demo tests point TMPDIR at their own directory).
TEST(TestHelpers, EnvironmentOverrideReplacesInherited) {
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", "/tmp", 1);  // the caller's own, which the override must replace
  const auto r = zilk::testing::run_process({"/bin/sh", "-c", "printf %s \"$TMPDIR\"; env | grep -c '^TMPDIR='"},
                                            {"TMPDIR=/override"});
  if (before) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "/override1\n");
}

TEST(CommandLine, HelpShowsDefaults) {
  EXPECT_NE(run_zilk({"demo", "--help"}).out.find("2000"), std::string::npos);
  const auto web = run_zilk({"web", "--help"}).out;
  EXPECT_NE(web.find("8787"), std::string::npos);
  EXPECT_NE(web.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(run_zilk({"slurm-wrap", "--help"}).out.find("run"), std::string::npos);
}

}  // namespace
}  // namespace zilk::cli
