// The server's memory budget against hostile readers, over real sockets: slow
// HTTP/1.1 readers of large answers, an h2 peer that opens no window and
// keeps the connection alive with PINGs, rapid reset, and idle h2. The
// budgets are set small (budget.h's variables) so that the probes stay
// short; what the server holds is read from /proc only as a sanity check
// with a wide margin.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "test_util.h"
#include "web_test_util.h"

namespace zilk::testing {
namespace budget_test {
namespace {

namespace fs = std::filesystem;

// A run whose whole history of one metric is a document of about 4 MB.
fs::path make_long_run(const TempDir& dir) {
  std::string rows;
  rows.reserve(30u << 20);
  char line[128];
  for (int step = 0; step < 400'000; ++step) {
    const int n = std::snprintf(line, sizeof line, "{\"step\":%d,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{\"a\":%.9f}}\n",
                                step, 0.123456789 + step * 1e-7);
    rows.append(line, static_cast<size_t>(n));
  }
  return write_under(dir.path(), "long/metrics.jsonl", rows).parent_path();
}

// Small budgets: four of those documents fill the server's, two a
// connection's; a held answer is given the grace time and a second more.
const std::vector<std::string> kSmallBudget = {"ZILK_WEB_IDLE_TIMEOUT_MS=3000", "ZILK_WEB_MEMORY_BUDGET=16000000",
                                               "ZILK_WEB_CONNECTION_BUDGET=8000000",
                                               "ZILK_WEB_MIN_DRAIN_RATE=4000000"};

// Under AddressSanitizer the server's resident memory is mostly the
// sanitizer's (freed memory held in quarantine, shadow pages): the
// sanity check on it is left out there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsTheSanitizers = true;
#else
constexpr bool kMemoryIsTheSanitizers = false;
#endif

long status_kb(pid_t pid, const std::string& field) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

ProcResult python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", ZILK_SOURCE_DIR "/tests/web/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

// While the probe runs, the health probe and a small answer keep coming
// (a small one may first be told to come back: a 503 while the budget is
// full).
void others_are_served(const WebServer& srv, std::future<ProcResult>& probe) {
  int small = 0;
  while (probe.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    EXPECT_EQ(curl({srv.url("/healthz")}).code, 200);
    const int code = curl({srv.url("/history?id=0&points=50&x=" + std::to_string(small))}).code;
    EXPECT_TRUE(code == 200 || code == 503) << code;
    small += code == 200;
  }
  EXPECT_GT(small, 0);
}

// Twelve readers at 20 kB/s ask for twelve different 4 MB answers at once.
// Without a budget each is built at once beside the others and held until
// sent (hundreds of megabytes); within it the server builds them one at a
// time, holds at most its budget, answers the rest 503, and lets go of
// each slow connection.
TEST(Budget, SlowReadersOfLargeAnswersStayWithinIt) {
  TempDir dir;
  WebServer srv({"--run-dir", make_long_run(dir).string()}, kSmallBudget);
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  auto probe = std::async(std::launch::async, [&] {
    return python("web_client.py", {"ws://127.0.0.1:" + std::to_string(srv.port()) + "/history?id=0", "slowget",
                                    "--count", "12", "--rate", "20000", "--seconds", "8"});
  });
  others_are_served(srv, probe);
  const auto r = probe.get();
  std::istringstream lines(r.out);
  size_t answered = 0, refused = 0;
  for (std::string line; std::getline(lines, line);) {
    answered += line.starts_with("200 ");
    refused += line.starts_with("503 ");
  }
  EXPECT_EQ(answered + refused, 12u) << r.out << r.err;
  EXPECT_GT(refused, 0u) << r.out;
  EXPECT_LE(answered, 6u) << r.out;  // four fill the budget; one more may be under way
  // Generous: without the budget this probe takes the server past 700 MB.
  const long peak = status_kb(srv.pid(), "VmHWM");
  std::cout << "server peak RSS: " << peak / 1024 << " MB\n";
  if (!kMemoryIsTheSanitizers) {
    EXPECT_LT(peak, 300 * 1024);
  }
}

// An h2 peer that gives its streams no window and sends a PING every
// 0.2 s: its streams are reset, then the connection is ended with GOAWAY
// (ENHANCE_YOUR_CALM), while others are served.
TEST(Budget, ZeroWindowStreamsAreResetThenTheConnection) {
  TempDir dir;
  WebServer srv({"--run-dir", make_long_run(dir).string()}, kSmallBudget);
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  auto probe = std::async(std::launch::async, [&] {
    return python("h2_client.py", {srv.url("/history?id=0"), "--stall", "16", "--for", "20"});
  });
  others_are_served(srv, probe);
  const auto r = probe.get();
  std::istringstream words(r.out);
  std::string reset, goaway, code, state;
  size_t resets = 0;
  words >> reset >> resets >> goaway >> code >> state;
  EXPECT_GE(resets, 1u) << r.out << r.err;
  EXPECT_EQ(code, "11") << r.out;
  EXPECT_EQ(state, "closed") << r.out;
  if (!kMemoryIsTheSanitizers) {
    EXPECT_LT(status_kb(srv.pid(), "VmHWM"), 300 * 1024);
  }
}

// Asking for large answers and resetting each stream at once ends the
// connection with GOAWAY (ENHANCE_YOUR_CALM) after a burst; an idle h2
// connection is ended with GOAWAY (NO_ERROR) too, not dropped.
TEST(Budget, RapidResetAndIdleEndWithGoaway) {
  TempDir dir;
  WebServer srv({"--run-dir", make_long_run(dir).string()}, kSmallBudget);
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  const auto rapid = python("h2_client.py", {srv.url("/history?id=0"), "--rapid-reset", "400"});
  EXPECT_TRUE(rapid.out.starts_with("goaway 11 after ")) << rapid.out << rapid.err;
  const auto after = std::stoul(rapid.out.substr(std::string("goaway 11 after ").size()));
  EXPECT_LT(after, 400u) << rapid.out;
  const auto idle = python("h2_client.py", {srv.url("/healthz"), "--every", "5", "--for", "6"});
  EXPECT_TRUE(idle.out.starts_with("lost after ") && idle.out.ends_with(": GOAWAY 0\n")) << idle.out << idle.err;
  EXPECT_EQ(curl({"--http2-prior-knowledge", srv.url("/healthz")}).code, 200);
}

}  // namespace
}  // namespace budget_test
}  // namespace zilk::testing
