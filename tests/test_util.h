// Helpers shared by the test suites: waiting for a condition, temporary
// directories, file text, MessagePack frames built with the packaged encoder,
// and running the real zilk binary.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <msgpuck.h>
#include <signal.h>
#include <pthread.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    const auto& zilk_ok_r_ = (expr);                                      \
    ASSERT_TRUE(zilk_ok_r_.has_value()) << zilk_ok_r_.error().to_string(); \
  } while (0)

// Fails the test unless `cond` comes to hold within eventually()'s default
// limit, asking again every 10 ms (see eventually below).
#define ASSERT_EVENTUALLY(...) \
  ASSERT_TRUE(::zilk::testing::eventually([&] { return static_cast<bool>(__VA_ARGS__); })) << "never held: " #__VA_ARGS__
#define EXPECT_EVENTUALLY(...) \
  EXPECT_TRUE(::zilk::testing::eventually([&] { return static_cast<bool>(__VA_ARGS__); })) << "never held: " #__VA_ARGS__

namespace zilk::testing {

// Asks `pred` every `poll` until it holds or `limit` has passed, and says
// whether it held. The way a test waits for what another thread or process
// does (a file to appear, a server to listen, a process to end, a line to
// arrive) instead of sleeping for a time it guesses: quick when the machine
// is, and patient when it is loaded or under a sanitizer.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/zilk-test-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Writes `text` to root/rel, creating the directories on the way.
inline std::filesystem::path write_under(const std::filesystem::path& root, const std::filesystem::path& rel,
                                         const std::string& text) {
  const auto p = root / rel;
  std::filesystem::create_directories(p.parent_path());
  write_text(p, text);
  return p;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `line` without its time (the `,"time":T` a recorder puts last in every
// line it writes); `had` tells whether it had one.
inline std::string without_time(const std::string& line, bool* had = nullptr) {
  const size_t at = line.rfind(",\"time\":");
  const bool found = at != std::string::npos && !line.empty() && line.back() == '}' &&
                     line.find_first_not_of("0123456789.e-+", at + 8) == line.size() - 1;
  if (had) *had = found;
  return found ? line.substr(0, at) + "}" : line;
}

// The lines of a log a recorder wrote, each without its time: every line
// must have one.
inline std::vector<std::string> read_untimed_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines = read_lines(p);
  for (std::string& line : lines) {
    bool had = false;
    line = without_time(line, &had);
    EXPECT_TRUE(had) << "no time in " << p << ": " << line;
  }
  return lines;
}

// While alive, files of this process cannot grow past `bytes`: a write
// beyond fails with EFBIG (SIGXFSZ is ignored), as on a disk that fills.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// The engine command's stop signals (SIGTERM, SIGINT, SIGHUP) blocked for
// this thread and the threads it starts later, as the command blocks them,
// to be taken from a signalfd; what a test left pending is taken before
// they are let go of.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set_, sig);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~StopSignals() {
    const timespec now{0, 0};
    while (::sigtimedwait(&set_, nullptr, &now) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // A non-blocking signalfd of the signals, or -1.
  int signalfd() const { return ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK); }

 private:
  sigset_t set_, old_;
};

// Builds MessagePack bytes with msgpuck's encoders.
class Mp {
 public:
  Mp& map(uint32_t n) { return put(mp_sizeof_map(n), [&](char* p) { return mp_encode_map(p, n); }); }
  Mp& array(uint32_t n) { return put(mp_sizeof_array(n), [&](char* p) { return mp_encode_array(p, n); }); }
  Mp& str(const std::string& s) {
    return put(mp_sizeof_str(static_cast<uint32_t>(s.size())),
               [&](char* p) { return mp_encode_str(p, s.data(), static_cast<uint32_t>(s.size())); });
  }
  Mp& bin(const std::string& s) {
    return put(mp_sizeof_bin(static_cast<uint32_t>(s.size())),
               [&](char* p) { return mp_encode_bin(p, s.data(), static_cast<uint32_t>(s.size())); });
  }
  Mp& uint(uint64_t v) { return put(mp_sizeof_uint(v), [&](char* p) { return mp_encode_uint(p, v); }); }
  Mp& sint(int64_t v) { return put(mp_sizeof_int(v), [&](char* p) { return mp_encode_int(p, v); }); }
  Mp& dbl(double v) { return put(mp_sizeof_double(v), [&](char* p) { return mp_encode_double(p, v); }); }
  Mp& nil() { return put(mp_sizeof_nil(), [&](char* p) { return mp_encode_nil(p); }); }
  Mp& boolean(bool b) { return put(mp_sizeof_bool(b), [&](char* p) { return mp_encode_bool(p, b); }); }
  Mp& raw(const std::string& bytes) {
    buf_ += bytes;
    return *this;
  }
  const std::string& bytes() const { return buf_; }

 private:
  template <class F>
  Mp& put(uint32_t size, F encode) {
    const size_t at = buf_.size();
    buf_.resize(at + size);
    encode(buf_.data() + at);
    return *this;
  }
  std::string buf_;
};

// A frame: 4-byte little-endian length, then the body.
inline std::string frame(const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string f{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  return f + body;
}

// A METRICS_BATCH event in the map form a training client would send.
inline std::string batch_msg(uint64_t step, const std::vector<std::pair<uint16_t, double>>& values) {
  Mp m;
  m.map(2).str("type").str("METRICS_BATCH").str("data").map(4);
  m.str("step").uint(step).str("epoch").uint(0).str("phase").str("TRAIN").str("values").array(
      static_cast<uint32_t>(values.size()));
  for (auto [id, v] : values) m.array(2).uint(id).dbl(v);
  return m.bytes();
}

// The same with the time the client stamped on it, after the content, as
// the Python client lays its batches out.
inline std::string timed_batch_msg(uint64_t step, const std::vector<std::pair<uint16_t, double>>& values,
                                   double time) {
  Mp m;
  m.map(3).str("type").str("METRICS_BATCH").str("data").map(4);
  m.str("phase").str("TRAIN").str("step").uint(step).str("epoch").uint(0).str("values").array(
      static_cast<uint32_t>(values.size()));
  for (auto [id, v] : values) m.array(2).uint(id).dbl(v);
  m.str("time").dbl(time);
  return m.bytes();
}

inline std::string finished_msg(double duration, const std::string& reason = "COMPLETED") {
  Mp m;
  m.map(2).str("type").str("RUN_FINISHED").str("data").map(2);
  m.str("duration_secs").dbl(duration).str("reason").str(reason);
  return m.bytes();
}

// Another user of the machine, for what one user's files and processes can
// do to another's: the unprivileged "nobody" (65534). Only root can act as
// it; tests that need it skip otherwise.
inline constexpr uid_t kOtherUser = 65534;

// Runs `fn` in a child process that has become kOtherUser (group and
// supplementary groups too), and says whether it returned true.
template <class Fn>
bool as_other_user(Fn&& fn) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The words that run a command as kOtherUser, put before it.
inline std::vector<std::string> as_other_user_command() {
  const std::string id = std::to_string(kOtherUser);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

struct ProcResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out, err;
};

// Runs `argv` (argv[0] a path) with extra "NAME=value" environment entries,
// standard input from /dev/null, and captures both output streams.
inline ProcResult run_process(const std::vector<std::string>& argv,
                              const std::vector<std::string>& extra_env = {},
                              const std::filesystem::path& cwd = {}) {
  TempDir io;
  const auto out_path = io / "out", err_path = io / "err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // An override replaces the inherited variable of its name: getenv takes
  // the first match, so appending would leave the caller's value in force.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view inherited(*e);
    bool overridden = false;
    for (const auto& x : extra_env) overridden = overridden || name_of(x) == name_of(inherited);
    if (!overridden) env.emplace_back(inherited);
  }
  for (const auto& e : extra_env) env.push_back(e);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid;
  ProcResult r;
  if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_text(out_path);
  r.err = read_text(err_path);
  return r;
}

#ifdef ZILK_EXE
inline ProcResult run_zilk(std::vector<std::string> args, const std::vector<std::string>& extra_env = {},
                           const std::filesystem::path& cwd = {}) {
  args.insert(args.begin(), ZILK_EXE);
  return run_process(args, extra_env, cwd);
}
#endif

// Metric files of a run continued from earlier checkpoints. Each case spells
// its rows as tokens: "3" a row of step 3 with "loss" (valued by the row's
// position), "3s" a machine-metric row repeating step 3 ("sys/cpu"), "3o" a
// row of step 3 with a metric no other row has ("old"), "3v" a row of step 3
// with "val/loss" (an evaluation logged at its epoch), "|" where a continued
// attempt begins (its recorder notes where in run.meta); `torn` appends a
// last line cut while being written.
struct RewindCase {
  const char* label;
  const char* tokens;
  bool torn = false;
};

inline const std::vector<RewindCase>& rewind_cases() {
  static const std::vector<RewindCase> cases = {
      {"no rewind", "0 0s 1 1s 1 2 3 3s"},
      {"one rewind", "0 1 2 3 4 5 | 3 4 5 6"},
      {"two rewinds", "0 1 2 3 4 5 6 7 8 9 | 5 6 7 | 2 3 4 5 6 7 8 9 10 11 12"},
      {"rewind to step 0", "0 1 2 3 | 0 1"},
      {"equal steps and machine rows", "0 0s 1 1 1s 2 2s 2o 3 3s | 2 2s 2 3 3s"},
      {"a name only superseded rows had", "0 1 2o 3o | 1 2 3"},
      {"torn last line", "0 1 2 3 | 2 3", true},
      {"later rewind undercuts an earlier one", "0 1 2 3 4 5 | 4 5 6 | 1 2"},
      {"continued at the last step logged", "0 1 2 3 | 3 4"},
      {"a lower step within one attempt stands", "0 1 2 3 0v 4 5 1v 6"},
      {"lower steps in a continued attempt", "0 1 2 0v 3 | 2 0v 3 1v"},
  };
  return cases;
}

// The whole file of a case, its run.meta (with the attempts), and the rows a
// reader shows, worked out straight from the rule: a row is superseded when
// a later attempt's first row has a step at or below its own.
struct RewindFiles {
  std::string full;
  std::string meta;  // run.meta for `full`
  std::string shown;
  size_t shown_rows = 0;
  size_t shown_machine_rows = 0;  // of shown_rows, the "sys/cpu" ones
};

inline RewindFiles rewind_files(const RewindCase& c, const std::string& project = "p") {
  struct Row {
    uint64_t step;
    std::string text;
    size_t attempt;
    bool machine;
  };
  std::vector<Row> rows;
  std::vector<size_t> attempt_first;  // row index of each later attempt's first row
  std::vector<uint64_t> attempt_offset;
  size_t attempt = 0;
  std::string full;
  std::istringstream in(c.tokens);
  for (std::string t; in >> t;) {
    if (t == "|") {
      ++attempt;
      attempt_first.push_back(rows.size());
      attempt_offset.push_back(full.size());
      continue;
    }
    const char kind = t.back();
    const uint64_t step = std::stoull(kind >= '0' && kind <= '9' ? t : t.substr(0, t.size() - 1));
    const std::string name = kind == 's' ? "sys/cpu" : kind == 'o' ? "old" : kind == 'v' ? "val/loss" : "loss";
    const std::string value = std::to_string(rows.size()) + ".5";
    rows.push_back({step, R"({"step":)" + std::to_string(step) + R"(,"epoch":0,"phase":"TRAIN","values":{")" + name +
                              "\":" + value + "}}\n",
                    attempt, kind == 's'});
    full += rows.back().text;
  }
  RewindFiles f;
  f.full = full;
  for (size_t i = 0; i < rows.size(); ++i) {
    bool superseded = false;
    for (size_t k = 0; k < attempt_first.size(); ++k)
      if (attempt_first[k] > i && attempt_first[k] < rows.size() && rows[attempt_first[k]].step <= rows[i].step)
        superseded = true;
    if (superseded) continue;
    f.shown += rows[i].text;
    ++f.shown_rows;
    f.shown_machine_rows += rows[i].machine;
  }
  if (c.torn) f.full += R"({"step":1,"epoch":0,"phase":"TRAIN","values":{"loss":)";
  std::string attempts;
  for (size_t k = 0; k < attempt_offset.size(); ++k)
    attempts += std::string(k ? "," : "") + R"({"metrics_offset":)" + std::to_string(attempt_offset[k]) +
                R"(,"events_offset":0})";
  f.meta = R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":")" + project +
           R"(","start_time_secs":100.0,"mode":"sidecar")" +
           (attempts.empty() ? std::string() : R"(,"restarts":)" + std::to_string(attempt_offset.size()) +
                                                   R"(,"attempts":[)" + attempts + "]") +
           "}";
  return f;
}

// A metrics file that mixes the writer's rows with other forms a reader
// takes, blank and CRLF lines, rewinds, names that appear late, a long line,
// and sometimes a bad line, invalid UTF-8 or a half-written end.
inline std::string random_metrics_file(std::mt19937_64& rng) {
  const auto row = [](uint64_t step, const std::string& values) {
    return "{\"step\":" + std::to_string(step) + ",\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{" + values + "}}";
  };
  const std::vector<std::string> names = {"loss", "acc", "sys/cpu", "caf\xc3\xa9", "a,b", "late"};
  std::string text;
  uint64_t step = 0;
  const int lines = 1 + static_cast<int>(rng() % 60);
  for (int i = 0; i < lines; ++i) {
    const uint64_t r = rng() % 100;
    if (r < 10) step -= std::min<uint64_t>(step, rng() % 6);  // a rewind
    else if (r < 70) ++step;
    std::string values;
    const size_t first_name = i < lines / 2 ? 1 : 0;  // "late" only in the second half
    for (size_t k = 0; k + first_name < names.size(); ++k) {
      if (rng() % 2) continue;
      const std::string& n = names[names.size() - 1 - k - first_name];
      values += std::string(values.empty() ? "" : ",") + "\"" + n + "\":" + std::to_string(rng() % 1000) + "." +
                std::to_string(rng() % 1000);
    }
    const uint64_t form = rng() % 20;
    if (form == 0) text += "\n";
    else if (form == 1) text += "  " + row(step, values) + " \r\n";
    else if (form == 2) text += row(step, R"("long":1)" + std::string(300, ' ')) + "\n";
    else text += row(step, values) + "\n";
  }
  const uint64_t end = rng() % 10;
  if (end == 0) text += "nope\n" + row(step + 1, R"("x":1)") + "\n";
  else if (end == 1) text += "{\"step\":1,\"epoch\":0,\"phase\":\"TR\xff\"}\n";
  else if (end == 2) text += row(0, R"("x":1)").substr(0, 20);
  return text;
}

}  // namespace zilk::testing
