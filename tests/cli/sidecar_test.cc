#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ingest/socket.h"
#include "test_util.h"

namespace zilk::cli {
namespace {

namespace fs = std::filesystem;
using zilk::testing::batch_msg;
using zilk::testing::finished_msg;
using zilk::testing::frame;
using zilk::testing::read_lines;
using zilk::testing::read_text;
using zilk::testing::run_zilk;
using zilk::testing::TempDir;

// `zilk engine` running in the background with its output in files.
class EngineProcess {
 public:
  EngineProcess(const TempDir& tmp, const std::string& project = "p") : socket_(tmp / "e.sock"), tmp_(tmp) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string err = (tmp / "engine.err").native();
      ::freopen(err.c_str(), "w", stderr);
      ::execl(ZILK_EXE, ZILK_EXE, "engine", "--project", project.c_str(), "--socket", socket_.c_str(),
              "--log-dir", (tmp / "logs").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~EngineProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Connects once the socket is there (bounded wait).
  ingest::Fd connect() {
    for (int i = 0; i < 1000; ++i) {
      if (auto c = ingest::connect(socket_)) return std::move(*c);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "engine never listened";
    return ingest::Fd();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string err() const { return read_text(tmp_ / "engine.err"); }
  fs::path run_dir() const {
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) return e.path();
    return {};
  }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path socket_;
  const TempDir& tmp_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

void send(const ingest::Fd& fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(EngineCommand, PersistsEveryFrameAndCleansUpOnEndOfStream) {
  TempDir tmp;
  EngineProcess engine(tmp);
  {
    auto conn = engine.connect();
    send(conn, frame(batch_msg(0, {{0, 0.5}})) + frame(batch_msg(1, {{0, 0.25}, {1, 1e-7}})));
    send(conn, frame(std::string("\x82\x00\x02\x01\x01", 5)));
  }
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  const auto dir = engine.run_dir();
  auto lines = read_lines(dir / "events.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"type":"METRICS_BATCH","data":{"step":1,"epoch":0,"phase":"TRAIN","values":[[0,0.25],[1,1e-7]]}})");
  EXPECT_EQ(lines[2], R"({"type":"PHASE_CHANGE","data":"EVAL"})");
  EXPECT_TRUE(fs::exists(dir / "metrics.jsonl"));
  EXPECT_EQ(fs::file_size(dir / "metrics.jsonl"), 0u);
  EXPECT_FALSE(fs::exists(dir / "run.meta"));
  EXPECT_FALSE(fs::exists(engine.socket()));
  EXPECT_NE(engine.err().find("zilk engine listening on " + engine.socket().native() + " → " + dir.native()),
            std::string::npos);
}

TEST(EngineCommand, StopsAfterRunFinishedEvenWithTheConnectionOpen) {
  TempDir tmp;
  EngineProcess engine(tmp);
  auto conn = engine.connect();
  send(conn, frame(batch_msg(0, {{0, 1.0}})) + frame(finished_msg(3.5)));
  EXPECT_EQ(engine.wait(), 0);  // returns while `conn` is still open
  auto lines = read_lines(engine.run_dir() / "events.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"type":"RUN_FINISHED","data":{"duration_secs":3.5,"reason":"COMPLETED"}})");
}

TEST(EngineCommand, BrokenStreamKeepsWhatCameBeforeAndFails) {
  TempDir tmp;
  EngineProcess engine(tmp);
  {
    auto conn = engine.connect();
    send(conn, frame(batch_msg(0, {{0, 1.0}})) + frame(batch_msg(1, {{0, 2.0}})));
    send(conn, std::string("\x00\x2d\x31\x01", 4));  // 20 000 000 bytes announced
  }
  EXPECT_EQ(engine.wait(), 1);
  EXPECT_NE(engine.err().find("zilk: protocol error: frame length 20000000 exceeds cap 16777216\n"),
            std::string::npos)
      << engine.err();
  EXPECT_EQ(read_lines(engine.run_dir() / "events.jsonl").size(), 2u);
  EXPECT_FALSE(fs::exists(engine.socket()));
}

TEST(EngineCommand, RefusesProjectNamesThatWouldEscapeTheLogDir) {
  TempDir tmp;
  for (const char* bad : {"..", "a/b", "."}) {
    SCOPED_TRACE(bad);
    auto r = run_zilk({"engine", "--project", bad, "--socket", (tmp / "s.sock").native(), "--log-dir",
                       (tmp / "logs").native()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zilk: invalid project name"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(tmp / "logs"));
  EXPECT_FALSE(fs::exists(tmp / "s.sock"));
}

TEST(SlurmWrap, ExitsWithTheTrainingCommandsStatus) {
  TempDir tmp;
  const std::string logs = (tmp / "logs").native();
  EXPECT_EQ(run_zilk({"slurm-wrap", "--log-dir", logs, "--socket", (tmp / "a.sock").native(), "--", "sh", "-c",
                      "exec 3<>/dev/null; exit 3"})
                .status,
            3);
  EXPECT_EQ(run_zilk({"slurm-wrap", "--log-dir", logs, "--socket", (tmp / "b.sock").native(), "--", "sh", "-c",
                      "kill -9 $$"})
                .status,
            137);
}

TEST(SlurmWrap, TrainingCommandRecordsThroughTheSocketItWasGiven) {
  TempDir tmp;
  // The training side: the packaged Python msgpack encoder writing frames.
  zilk::testing::write_text(tmp / "train.py", R"PY(
import os, socket, struct, sys, msgpack
assert os.environ["ZILK_MODE"] == "sidecar", os.environ.get("ZILK_MODE")
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.environ["ZILK_SOCKET"])
def send(ev):
    body = msgpack.packb(ev, use_bin_type=True)
    s.sendall(struct.pack("<I", len(body)) + body)
send({"type": "METRICS_REGISTERED", "data": {"names": [[0, "loss"]]}})
for step in range(5):
    send({"type": "METRICS_BATCH", "data": {"step": step, "epoch": 0, "phase": "TRAIN", "values": [[0, 1.0 / (step + 1)]]}})
send({"type": "RUN_FINISHED", "data": {"duration_secs": 0.5, "reason": "COMPLETED"}})
print(os.environ["ZILK_SOCKET"])
sys.argv[1:] == ["--lr", "3e-4"] or sys.exit(9)
)PY");
  const auto sock = tmp / "w.sock";
  auto r = run_zilk({"slurm-wrap", "--project", "exp", "--socket", sock.native(), "--log-dir",
                     (tmp / "logs").native(), "--", "/usr/bin/python3", (tmp / "train.py").native(), "--lr", "3e-4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, sock.native() + "\n");
  EXPECT_FALSE(fs::exists(sock));
  fs::path run_dir;
  for (const auto& e : fs::directory_iterator(tmp / "logs")) run_dir = e.path();
  EXPECT_EQ(run_dir.filename().native().rfind("exp_", 0), 0u);
  auto lines = read_lines(run_dir / "events.jsonl");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], R"({"type":"METRICS_REGISTERED","data":{"names":[[0,"loss"]]}})");
  EXPECT_EQ(lines[2], R"({"type":"METRICS_BATCH","data":{"step":1,"epoch":0,"phase":"TRAIN","values":[[0,0.5]]}})");
}

TEST(SlurmWrap, FailuresBeforeTheTrainingRuns) {
  TempDir tmp;
  zilk::testing::write_text(tmp / "not-a-dir", "x");
  auto bad_log = run_zilk({"slurm-wrap", "--socket", (tmp / "a.sock").native(), "--log-dir",
                           (tmp / "not-a-dir").native(), "--", "sh", "-c", "touch ran"},
                          {}, tmp.path());
  EXPECT_EQ(bad_log.status, 1);
  EXPECT_NE(bad_log.err.find("zilk: slurm-wrap: engine exited before binding (exit status: 1)"), std::string::npos)
      << bad_log.err;
  EXPECT_FALSE(fs::exists(tmp / "ran"));

  auto missing = run_zilk({"slurm-wrap", "--socket", (tmp / "b.sock").native(), "--log-dir",
                           (tmp / "logs").native(), "--", "no-such-training-program-xyz"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("zilk: slurm-wrap: failed to run `no-such-training-program-xyz`: No such file or "
                             "directory (os error 2)"),
            std::string::npos)
      << missing.err;
  EXPECT_FALSE(fs::exists(tmp / "b.sock"));
}

TEST(SlurmWrap, DefaultSocketAndATrainingCommandThatNeverConnects) {
  TempDir tmp;
  auto r = run_zilk({"slurm-wrap", "--log-dir", (tmp / "logs").native(), "--", "sh", "-c", "echo $ZILK_SOCKET"},
                    {"SLURM_JOB_ID=42", "TMPDIR=" + tmp.path().native()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (tmp / "zilk-42.sock").native() + "\n");
  EXPECT_FALSE(fs::exists(tmp / "zilk-42.sock"));
  fs::path run_dir;
  for (const auto& e : fs::directory_iterator(tmp / "logs")) run_dir = e.path();
  EXPECT_EQ(fs::file_size(run_dir / "events.jsonl"), 0u);
  EXPECT_EQ(fs::file_size(run_dir / "metrics.jsonl"), 0u);
}

}  // namespace
}  // namespace zilk::cli
