#include "ingest/gate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/thread.h"
#include "ingest/socket.h"
#include "test_util.h"

namespace zilk::ingest {
namespace gate_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = StreamGate::Clock;
using core::Fd;
using zilk::testing::TempDir;

constexpr auto kRound = 20ms;
constexpr auto kPatience = 20s;  // a bound on waits that must end, never reached

void send_bytes(const Fd& fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The next byte of a connection, waiting for it (bounded); nothing at its end.
std::optional<char> next_byte(const Fd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "nothing came";
  char c;
  if (::recv(fd.get(), &c, 1, MSG_DONTWAIT) == 1) return c;
  return std::nullopt;
}

// True once the other end closed the connection (nothing sent before).
bool closed_by_peer(const Fd& fd) {
  char c;
  return ::recv(fd.get(), &c, 1, MSG_DONTWAIT) == 0;
}

// A gate on a real listening socket, with a real signalfd of the blocked
// stop signals.
class Gate {
 public:
  Gate() {
    auto l = ingest::bind(path_);
    EXPECT_TRUE(l) << l.error().to_string();
    if (l) listener_ = std::move(*l);
    EXPECT_EQ(::fcntl(listener_.get(), F_SETFL, O_NONBLOCK), 0);
    gate_.emplace(listener_.get(), Fd(stops_.signalfd()));
  }
  StreamGate& operator*() { return *gate_; }
  StreamGate* operator->() { return &*gate_; }

  Fd connect() {
    auto c = ingest::connect(path_);
    EXPECT_TRUE(c) << c.error().to_string();
    return c ? std::move(*c) : Fd();
  }
  // Rounds until the wait for a stream is over.
  core::Result<std::optional<Fd>> wait_for_stream() {
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      auto round = gate_->wait_for_stream(kRound);
      if (!round) return round.error();
      if (round->over) return std::move(round->stream);
    }
    ADD_FAILURE() << "the wait for a stream never ended";
    return std::optional<Fd>();
  }
  // Rounds of waiting for the stream to be readable until `done` holds.
  template <class Done>
  void read_rounds_until(const Fd& stream, Done done) {
    const auto until = Clock::now() + kPatience;
    while (!done()) {
      ASSERT_LT(Clock::now(), until) << "never happened";
      auto round = gate_->wait_readable(stream.get(), Clock::now(), kRound);
      ASSERT_TRUE(round) << round.error().to_string();
    }
  }
  // Rounds of one wait for the stream to be readable, silent since
  // `since`: true once readable, or the wait's error.
  core::Result<bool> wait_readable(const Fd& stream, Clock::time_point since) {
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      auto round = gate_->wait_readable(stream.get(), since, kRound);
      if (!round || *round) return round;
    }
    ADD_FAILURE() << "the wait for the stream never ended";
    return false;
  }

 private:
  TempDir tmp_;
  zilk::testing::StopSignals stops_;  // before any thread starts
  fs::path path_ = tmp_ / "s.sock";
  Fd listener_;
  std::optional<StreamGate> gate_;
};

// Connections that stay silent, or close without a byte (a dashboard
// pointed at the wrong socket), are not the stream; the first that sends
// is, and the other candidates are closed then.
TEST(StreamGate, TheFirstConnectionThatSendsIsTheStream) {
  Gate gate;
  Fd silent = gate.connect();
  { Fd quitter = gate.connect(); }
  for (int i = 0; i < 5; ++i) {
    auto round = gate->wait_for_stream(kRound);
    ASSERT_OK(round);
    EXPECT_FALSE(round->over) << "round " << i;
  }
  Fd talker = gate.connect();
  send_bytes(talker, "T");
  auto stream = gate.wait_for_stream();
  ASSERT_OK(stream);
  ASSERT_TRUE(*stream);
  EXPECT_EQ(next_byte(**stream), 'T');
  EXPECT_EQ(next_byte(silent), std::nullopt);  // closed by the gate
  EXPECT_EQ(gate->stop_signal(), 0);
}

// Once the stream began, a newcomer is closed at once, and the stream is
// still read.
TEST(StreamGate, NewcomersAreClosedOnceTheStreamBegan) {
  Gate gate;
  Fd talker = gate.connect();
  send_bytes(talker, "T");
  auto stream = gate.wait_for_stream();
  ASSERT_OK(stream);
  ASSERT_TRUE(*stream);
  Fd late = gate.connect();
  gate.read_rounds_until(**stream, [&] { return closed_by_peer(late); });
  auto round = gate->wait_readable((*stream)->get(), Clock::now(), kRound);
  ASSERT_OK(round);
  EXPECT_TRUE(*round);  // the byte sent is there
  EXPECT_EQ(next_byte(**stream), 'T');
}

// A stop signal with no stream yet: the wait ends with none, unless a
// stream begins within the grace (a cluster signals the training process
// and the engine at once; the training may still connect and send its
// last events).
TEST(StreamGate, AStopSignalEndsTheWaitForAStream) {
  for (const bool connects : {false, true}) {
    SCOPED_TRACE(connects ? "a stream begins after the signal" : "none begins");
    Gate gate;
    ASSERT_EQ(::raise(SIGTERM), 0);
    auto round = gate->wait_for_stream(kRound);
    ASSERT_OK(round);
    ASSERT_EQ(gate->stop_signal(), SIGTERM);
    Fd talker;
    if (connects) {
      talker = gate.connect();
      send_bytes(talker, "T");
    }
    auto stream = gate.wait_for_stream();
    ASSERT_OK(stream);
    EXPECT_EQ(stream->has_value(), connects);
    if (connects) {
      EXPECT_EQ(next_byte(**stream), 'T');
    }
  }
}

// After a stop signal the stream is read on: what the client sends is
// read, and only kGrace of silence ends it, with an error the reader
// fails with.
TEST(StreamGate, AfterAStopSignalAStreamGetsTheGraceOfSilenceThenEnds) {
  Gate gate;
  Fd talker = gate.connect();
  send_bytes(talker, "a");
  auto stream = gate.wait_for_stream();
  ASSERT_OK(stream);
  ASSERT_TRUE(*stream);
  const Fd& fd = **stream;
  EXPECT_EQ(next_byte(fd), 'a');
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  gate.read_rounds_until(fd, [&] { return gate->stop_signal() == SIGTERM; });
  // The client goes on sending for a while (a quarter of the grace): every
  // byte is read.
  const Clock::time_point signalled = Clock::now();
  while (Clock::now() - signalled < StreamGate::kGrace / 4) {
    send_bytes(talker, "b");
    auto readable = gate.wait_readable(fd, Clock::now());
    ASSERT_OK(readable);
    ASSERT_TRUE(*readable);
    ASSERT_EQ(next_byte(fd), 'b');
  }
  // Silence from here on: the grace counts from its start, not from the
  // signal.
  const Clock::time_point silent_since = Clock::now();
  auto ended = gate.wait_readable(fd, silent_since);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), "io error: stopped by signal");
  // Not before the grace was over (a bound the gate keeps, not a speed).
  EXPECT_GE(Clock::now() - silent_since, StreamGate::kGrace);
}

// The supervisor's one line says how the training command ended; it ends
// the wait for a stream that never began.
TEST(StreamGate, TheSupervisorsLineEndsTheWaitForAStreamThatNeverBegan) {
  struct Case {
    std::string written;
    bool close;  // the wrapper then closes its end
    std::string end;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"exit 0\n", false, "exit 0", 0},
      {"exit 3\n", false, "exit 3", 3},
      {"signal 9\n", false, "signal 9", 128 + 9},
      {"spawn 2\n", false, "spawn 2", 127},
      {"what now\n", false, "what now", std::nullopt},
      {"", true, "", std::nullopt},  // gone without a word
      {std::string(65, 'x'), false, "", std::nullopt},  // not one short line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Gate gate;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    gate->set_supervisor(Fd(fds[0]));
    Fd write_end(fds[1]);
    ASSERT_EQ(::write(write_end.get(), c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    if (c.close) write_end = Fd();
    auto stream = gate.wait_for_stream();
    ASSERT_OK(stream);
    EXPECT_FALSE(*stream);
    ASSERT_TRUE(gate->training_end());
    EXPECT_EQ(*gate->training_end(), c.end);
    EXPECT_EQ(gate->training_exit_status(), c.status);
  }
}

// A short command connects, sends its whole run and exits before the
// gate wakes: its connection still waits in the listener's queue when the
// supervisor's line comes, and is the stream.
TEST(StreamGate, AStreamSentWhollyBeforeTheSupervisorSpokeIsTheStream) {
  Gate gate;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  gate->set_supervisor(Fd(fds[0]));
  const Fd write_end(fds[1]);
  {
    Fd quitter = gate.connect();  // a probe that sent nothing
  }
  {
    Fd talker = gate.connect();
    send_bytes(talker, "R");
  }
  ASSERT_EQ(::write(write_end.get(), "exit 0\n", 7), 7);
  auto stream = gate.wait_for_stream();
  ASSERT_OK(stream);
  ASSERT_TRUE(*stream);
  EXPECT_EQ(next_byte(**stream), 'R');
  EXPECT_EQ(gate->training_exit_status(), 0);
}

// After the stream: the supervisor's word is waited for up to a limit; at
// once without a supervisor.
TEST(StreamGate, AwaitingTheTrainingCommandsEnd) {
  {
    SCOPED_TRACE("no supervisor");
    Gate gate;
    gate->await_training_end(kPatience);
    EXPECT_FALSE(gate->training_end());
  }
  {
    SCOPED_TRACE("a supervisor that stays silent");
    Gate gate;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    gate->set_supervisor(Fd(fds[0]));
    const Fd write_end(fds[1]);
    gate->await_training_end(50ms);
    EXPECT_FALSE(gate->training_end());
  }
  {
    SCOPED_TRACE("the line comes while it waits");
    Gate gate;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    gate->set_supervisor(Fd(fds[0]));
    Fd write_end(fds[1]);
    std::thread wrapper = core::spawn_thread([&] {
      EXPECT_EQ(::write(write_end.get(), "signal 15\n", 10), 10);
    });
    gate->await_training_end(kPatience);
    wrapper.join();
    EXPECT_EQ(gate->training_exit_status(), 128 + 15);
  }
}

// Each stop signal the gate takes is told on the supervisor channel, a
// later one too (taken, so that it does not keep the signalfd readable);
// the first is the one that counts.
TEST(StreamGate, EachStopSignalIsToldToTheSupervisor) {
  Gate gate;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  gate->set_supervisor(Fd(sv[0]));
  const Fd wrapper(sv[1]);
  ChannelReader told;
  auto next_told = [&]() -> std::optional<ChannelLine> {
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      auto round = gate->wait_for_stream(kRound);
      EXPECT_TRUE(round);
      EXPECT_TRUE(told.read_from(wrapper.get()));
      if (auto line = told.next()) return line;
    }
    return std::nullopt;
  };
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(::raise(sig), 0);
    auto line = next_told();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->word, "signal");
    EXPECT_EQ(line->text, std::to_string(sig));
    EXPECT_EQ(gate->stop_signal(), SIGTERM);
  }
  // Nothing is left pending, to wake every round at once.
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGINT), 0);
  EXPECT_EQ(sigismember(&pending, SIGTERM), 0);
}

// Channel lines carry any text, a path with a line feed or a backslash
// included, however the bytes arrive; a line past the reader's limit is
// given once, cut, and reading goes on after it.
TEST(ChannelLines, TextSurvivesTheTripAndLongLinesAreCut) {
  EXPECT_EQ(channel_line("exit", "0"), "exit 0\n");
  EXPECT_EQ(channel_line("ready"), "ready\n");
  EXPECT_EQ(channel_line("run", "/a b\\c\nd"), "run /a b\\\\c\\nd\n");
  struct Case {
    const char* what;
    std::string bytes;
    size_t max_line;
    std::vector<std::pair<std::string, std::string>> lines;  // word, text; ("", "") for a cut one
  };
  const std::string odd_path = "/logs/run\n1\\x";
  const Case cases[] = {
      {"two lines", "exit 3\nsignal 15\n", 64, {{"exit", "3"}, {"signal", "15"}}},
      {"escapes", channel_line("run", odd_path) + channel_line("error", "a\\nb"), 64,
       {{"run", odd_path}, {"error", "a\\nb"}}},
      {"a word alone", "ready\n", 64, {{"ready", ""}}},
      {"a half line waits", "exit 3\nsig", 64, {{"exit", "3"}}},
      {"too long, then more", std::string(100, 'x') + "\nexit 1\n", 64, {{"", ""}, {"exit", "1"}}},
      {"too long, without its end", std::string(100, 'x'), 64, {{"", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const size_t piece : {size_t{1}, size_t{3}, c.bytes.size()}) {
      SCOPED_TRACE(piece);
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
      Fd ours(sv[0]), theirs(sv[1]);
      ChannelReader reader(c.max_line);
      std::vector<std::pair<std::string, std::string>> got;
      for (size_t at = 0; at < c.bytes.size(); at += piece) {
        send_bytes(theirs, c.bytes.substr(at, piece));
        EXPECT_TRUE(reader.read_from(ours.get()));
        while (auto line = reader.next()) {
          EXPECT_EQ(line->too_long, line->word.empty());
          got.emplace_back(line->word, line->text);
        }
      }
      EXPECT_EQ(got, c.lines);
      theirs = Fd();
      EXPECT_FALSE(reader.read_from(ours.get()));  // the other end closed
    }
  }
  // send_channel_line: whole, or false once nobody reads.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd ours(sv[0]), theirs(sv[1]);
  EXPECT_TRUE(send_channel_line(ours.get(), "signal", "2"));
  char buf[16];
  EXPECT_EQ(::read(theirs.get(), buf, sizeof buf), 9);
  theirs = Fd();
  EXPECT_FALSE(send_channel_line(ours.get(), "signal", "2"));  // and no SIGPIPE
}

}  // namespace
}  // namespace gate_test
}  // namespace zilk::ingest
