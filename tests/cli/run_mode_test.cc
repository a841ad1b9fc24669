// run.meta's "mode" names the recorder that wrote the run, whatever the
// environment says of the job.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ingest/socket.h"
#include "store/meta.h"
#include "test_util.h"

namespace zilk::cli {
namespace run_mode_test {
namespace {

namespace fs = std::filesystem;
using testing::run_zilk;
using testing::TempDir;

std::string mode_of(const fs::path& run_meta) {
  auto meta = store::read_run_meta(run_meta);
  if (!meta) return "(" + meta.error().to_string() + ")";
  return meta->mode;
}

fs::path only_run(const fs::path& logs) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(logs, ec)) return e.path();
  return logs / "(none)";
}

TEST(RunMode, TheInProcessEngineWritesEmbedded) {
  TempDir tmp;
  // No terminal here, so the dashboard fails; the run is recorded first.
  const auto r = run_zilk({"demo", "--steps", "3"},
                          {"TMPDIR=" + tmp.path().native(), "ZILK_MODE=sidecar", "SLURM_JOB_ID=7", "SSH_CONNECTION=x"});
  EXPECT_EQ(mode_of(tmp / ("zilk-demo-" + std::to_string(::geteuid())) / "run.meta"), "embedded") << r.err;
}

TEST(RunMode, TheSidecarWritesSidecar) {
  {
    SCOPED_TRACE("under slurm-wrap");
    TempDir tmp;
    // (A command that fails: the run of one that ended well without
    // recording is not kept.)
    const auto r = run_zilk({"slurm-wrap", "--project", "p", "--log-dir", (tmp / "logs").native(), "--", "/bin/false"},
                            {"ZILK_MODE=embedded"});
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(mode_of(only_run(tmp / "logs") / "run.meta"), "sidecar");
  }
  {
    SCOPED_TRACE("zilk engine, a client sending one batch");
    TempDir tmp;
    const fs::path socket = tmp / "e.sock";
    const std::string logs = (tmp / "logs").native();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("ZILK_MODE", "file", 1);
      ::execl(ZILK_EXE, ZILK_EXE, "engine", "--project", "p", "--socket", socket.c_str(), "--log-dir", logs.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    std::optional<core::Fd> conn;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !conn && std::chrono::steady_clock::now() < until;) {
      if (auto c = ingest::connect(socket)) conn = std::move(*c);
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool listened = conn.has_value();
    if (conn) {
      const std::string bytes = testing::frame(testing::batch_msg(0, {{0, 0.5}}));
      EXPECT_EQ(::send(conn->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
      conn.reset();  // the end of the stream ends the run
    }
    int status = -1;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         ::waitpid(pid, &status, WNOHANG) == 0;) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the engine did not end";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(listened) << "the engine never listened";
    EXPECT_EQ(mode_of(only_run(tmp / "logs") / "run.meta"), "sidecar");
  }
}

}  // namespace
}  // namespace run_mode_test
}  // namespace zilk::cli
