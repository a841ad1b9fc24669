// Keys, the key thread over a real pipe, and the loop against the in-memory
// backend.
#include "tui/app.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.h"
#include "tui/tty.h"

namespace zilk::tui {
namespace app_test {
namespace {

using namespace std::chrono_literals;
using core::Event;
using core::MetricId;
using testing::eventually;

// Tests the path from typed bytes to a changed dashboard in stages: decode_keys turns bytes into
// keys, action_for turns keys into actions, read_keys sends actions into a channel, and run takes
// actions and events from two channels and draws. The key-thread tests use a real pipe, the loop
// tests a TestBackend whose rows and frame count they poll, and the last test calls apply_action
// on a UiState with no thread. Both fixtures hold one end of each channel and a std::thread that
// must be joined before the objects it uses are destroyed.
Key ch(char32_t c) { return Key{Key::Kind::Char, c}; }
const Key kEscKey{Key::Kind::Esc, 0};
const Key kOther{Key::Kind::Other, 0};

TEST(DecodeKeys, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    // Tells decode_keys whether to stop waiting for more bytes. The same lone "\x1b" yields
    // nothing when false, as it may begin a sequence, and the Esc key when true.
    bool final;
    std::vector<Key> keys;
    // Bytes used up; the caller has to keep the rest for the next call. "a\x1b[1;" consumes 1, so
    // the four bytes of the unfinished sequence stay.
    size_t consumed;
  };
  // Sizes count bytes, not characters: é takes two and 学 three, hence 5. A control byte becomes
  // its letter, 0x03 giving c and 0x11 giving q, and Alt's Esc prefix is swallowed, so both bytes
  // of alt+q make one key.
  const std::vector<Case> cases = {
      {"letters", "qP1", false, {ch('q'), ch('P'), ch('1')}, 3},
      {"lone esc waits", "\x1b", false, {}, 0},
      {"lone esc after wait", "\x1b", true, {kEscKey}, 1},
      {"arrow key", "\x1b[A", false, {Key{Key::Kind::Up, 0}}, 3},
      {"csi with params", "\x1b[1;5Cq", false, {Key{Key::Kind::Right, 0}, ch('q')}, 7},
      {"shift+tab and other csi", "\x1b[Z\x1b[15~", false, {Key{Key::Kind::BackTab, 0}, kOther}, 8},
      {"ss3 arrow", "\x1bOB", false, {Key{Key::Kind::Down, 0}}, 3},
      {"cut csi waits", "a\x1b[1;", false, {ch('a')}, 1},
      {"ss3", "\x1bOP", false, {kOther}, 3},
      {"double esc", "\x1b\x1b", true, {kEscKey, kEscKey}, 2},
      {"alt+q", "\x1bq", false, {ch('q')}, 2},
      {"ctrl+c and ctrl+q", "\x03\x11", false, {ch('c'), ch('q')}, 2},
      {"enter tab backspace", "\r\t\x7f", false,
       {Key{Key::Kind::Enter, 0}, Key{Key::Kind::Tab, 0}, Key{Key::Kind::Backspace, 0}}, 3},
      {"utf8", "é学", false, {ch(0xE9), ch(0x5B66)}, 5},
      {"cut utf8 waits", "\xe5\xad", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Key> keys;
    EXPECT_EQ(decode_keys(c.bytes, c.final, keys), c.consumed);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(ActionFor, Bindings) {
  using K = Action::Kind;
  struct Case {
    Key key;
    Action action;
  };
  for (const Case& c : std::vector<Case>{{ch('q'), {K::Quit, 0}},
                                         {ch('Q'), {K::Quit, 0}},
                                         {kEscKey, {K::Quit, 0}},
                                         {ch('p'), {K::TogglePause, 0}},
                                         {ch('P'), {K::TogglePause, 0}},
                                         {ch('1'), {K::Select, 0}},
                                         {ch('4'), {K::Select, 3}},
                                         {ch('5'), {K::Select, 4}},
                                         {ch('9'), {K::Select, 8}},
                                         {ch('0'), {K::Other, 0}},
                                         {Key{Key::Kind::Tab, 0}, {K::Next, 0}},
                                         {Key{Key::Kind::Down, 0}, {K::Next, 0}},
                                         {Key{Key::Kind::BackTab, 0}, {K::Prev, 0}},
                                         {Key{Key::Kind::Left, 0}, {K::Prev, 0}},
                                         {ch('/'), {K::Search, 0}},
                                         {ch('?'), {K::Help, 0}},
                                         {ch('a'), {K::Alerts, 0}}, {ch('z'), {K::Zoom, 0}}, {ch('Z'), {K::Zoom, 0}},
                                         {Key{Key::Kind::Enter, 0}, {K::Other, 0}},
                                         {ch('c'), {K::Other, 0}},
                                         {kOther, {K::Other, 0}}}) {
    EXPECT_EQ(action_for(c.key), c.action);
    EXPECT_EQ(action_for(c.key).key, c.key);
  }
}

// A key thread reading from a pipe, its actions collected.
class KeyThread : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    auto stop = WakeFd::open();
    ASSERT_TRUE(stop);
    stop_.emplace(std::move(*stop));
  }
  void TearDown() override {
    if (thread_.joinable()) {
      stop_->wake();
      thread_.join();
    }
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void start(size_t capacity = kActionCapacity) {
    auto [tx, rx] = core::make_channel<Action>(capacity);
    rx_.emplace(std::move(rx));
    thread_ = std::thread(read_keys, std::move(tx), KeyInput{fds_[0], -1, stop_->fd()});
  }
  void type(std::string_view bytes) { ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Whether the thread has read every byte typed so far.
  bool all_read() const {
    int pending = 0;
    return ::ioctl(fds_[0], FIONREAD, &pending) == 0 && pending == 0;
  }
  Action next() {
    Action a;
    EXPECT_EQ(rx_->recv_for(5s, a), core::RecvStatus::Value);
    return a;
  }

  // Read end, then write end; -1 in the second slot means there is nothing left to close.
  int fds_[2] = {-1, -1};
  std::optional<WakeFd> stop_;
  std::optional<core::Receiver<Action>> rx_;
  std::thread thread_;
};

TEST_F(KeyThread, LoneEscQuitsWithoutAnotherKey) {
  start();
  type("p3\x1b[A\x1b[15~");
  EXPECT_EQ(next().kind, Action::Kind::TogglePause);
  EXPECT_EQ(next(), (Action{Action::Kind::Select, 2}));
  EXPECT_EQ(next().kind, Action::Kind::Prev);
  EXPECT_EQ(next().kind, Action::Kind::Other);
  // Nothing follows this byte, so the thread must decide by itself that no sequence is coming. If
  // it waited for another key, next() would time out.
  type("\x1b");
  EXPECT_EQ(next().kind, Action::Kind::Quit);
  // Whether Esc quits is the loop's call (it may close a view instead):
  // the thread reads on.
  type("q");
  // Esc and q both give Quit, so only the key shows that this action came from the second one.
  const Action q = next();
  EXPECT_EQ(q.kind, Action::Kind::Quit);
  EXPECT_EQ(q.key, ch('q'));
}

TEST_F(KeyThread, EndOfInputQuits) {
  start();
  ::close(fds_[1]);
  // Keeps TearDown from closing the same descriptor number twice.
  fds_[1] = -1;
  // Joining first shows that the Quit stays in the channel after its sender is gone. Closed is
  // reported only once that value has been taken.
  thread_.join();
  EXPECT_EQ(next().kind, Action::Kind::Quit);
  Action a;
  EXPECT_EQ(rx_->recv_for(10ms, a), core::RecvStatus::Closed);
}

TEST_F(KeyThread, TerminationSignalQuits) {
  // Blocked here and read from a signalfd, as run_terminal does.
  ASSERT_TRUE(block_exit_signals());
  // Blocking comes before the thread starts because a new thread inherits the signal mask. With
  // SIGHUP unblocked in some thread, the default action would end the whole test process.
  auto signals = ExitSignals::open();
  ASSERT_TRUE(signals);
  auto [tx, rx] = core::make_channel<Action>(kActionCapacity);
  rx_.emplace(std::move(rx));
  thread_ = std::thread(read_keys, std::move(tx), KeyInput{fds_[0], signals->fd(), stop_->fd()});
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_EQ(next().kind, Action::Kind::Quit);
  // Joined here because the thread uses the descriptor of the local signals object, which goes
  // away at the end of the test.
  thread_.join();
}

TEST_F(KeyThread, FullChannelDropsAndGoneReceiverEnds) {
  start(1);
  type("1");
  type("2");
  ASSERT_TRUE(eventually([&] { return all_read(); }));
  // The thread reads on past the key that did not fit ("2", with "1" still
  // in the channel) instead of waiting for room.
  type("3");
  ASSERT_TRUE(eventually([&] { return all_read(); })) << "the key thread waits on a full channel";
  EXPECT_EQ(next(), (Action{Action::Kind::Select, 0}));
  rx_.reset();  // the loop is gone
  type("x");
  thread_.join();
}

// The loop on the test backend, driven from the test thread.
class Loop : public ::testing::Test {
 protected:
  Loop() : backend_(50, 14), term_(backend_) {
    auto [etx, erx] = core::make_channel<Event>(1024);
    events_tx_ = std::move(etx);
    events_rx_.emplace(std::move(erx));
    auto [atx, arx] = core::make_channel<Action>(kActionCapacity);
    actions_tx_ = std::move(atx);
    actions_rx_.emplace(std::move(arx));
  }
  void start(UiState state) {
    thread_ = std::thread([this, s = std::move(state)]() mutable {
      result_ = run(term_, *events_rx_, *actions_rx_, std::move(s), 5ms);
      ended_.store(true);
    });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      (void)actions_tx_.try_send(Action{Action::Kind::Quit, 0});
      thread_.join();
    }
  }
  // Waits until `pred(rows)` holds on a drawn frame.
  template <class Pred>
  bool wait_screen(Pred pred) {
    return eventually([&] { return pred(backend_.rows()); });
  }
  void send(Action a) { ASSERT_EQ(actions_tx_.try_send(a), core::SendResult::Sent); }
  void quit() {
    send(Action{Action::Kind::Quit, 0});
    thread_.join();
  }
  static bool contains(const std::vector<std::string>& rows, size_t row, std::string_view text) {
    return rows.size() > row && rows[row].find(text) != std::string::npos;
  }

  TestBackend backend_;
  Terminal term_;
  core::Sender<Event> events_tx_;
  std::optional<core::Receiver<Event>> events_rx_;
  core::Sender<Action> actions_tx_;
  std::optional<core::Receiver<Action>> actions_rx_;
  std::thread thread_;
  std::atomic<bool> ended_{false};  // run() has returned
  core::Status result_;
};

Event batch(uint64_t step, std::vector<std::pair<uint16_t, double>> values) {
  core::MetricsBatch b;
  b.step = step;
  for (auto [id, v] : values) b.values.emplace_back(MetricId{id}, v);
  return b;
}

TEST_F(Loop, AppliesEventsSelectsAndQuits) {
  start(UiState::with_labels({{MetricId{0}, "loss"}, {MetricId{1}, "lr"}, {MetricId{2}, "acc"}}));
  ASSERT_TRUE(wait_screen([](const auto& r) { return contains(r, 4, "waiting for metrics"); }));
  events_tx_.try_send(batch(3, {{0, 0.5}, {1, 0.1}, {2, 0.9}}));
  ASSERT_TRUE(wait_screen([](const auto& r) { return contains(r, 6, "┌ loss (latest 0.5)"); }));
  send(Action{Action::Kind::Select, 2});
  ASSERT_TRUE(wait_screen([](const auto& r) { return contains(r, 6, "┌ acc (latest"); }));
  send(Action{Action::Kind::Select, 3});  // only three metrics: ignored
  events_tx_.try_send(core::RunFinished{});
  ASSERT_TRUE(wait_screen([](const auto& r) { return contains(r, 1, "finished"); }));
  EXPECT_TRUE(contains(backend_.rows(), 6, "┌ acc (latest"));
  // The source ending does not end the dashboard: with the event channel
  // closed, the loop goes on drawing and taking keys until it is told to
  // quit. The second key is taken after at least one look at the closed
  // channel (the first may share an iteration with a look before it).
  events_tx_.reset();
  send(Action{Action::Kind::Select, 0});
  ASSERT_TRUE(wait_screen([](const auto& r) { return contains(r, 6, "┌ loss (latest"); }))
      << "the loop ended with its source";
  send(Action{Action::Kind::Select, 1});
  ASSERT_TRUE(wait_screen([](const auto& r) { return contains(r, 6, "┌ lr (latest"); }))
      << "the loop ended with its source";
  EXPECT_FALSE(ended_.load());
  quit();
  EXPECT_TRUE(result_);
}

TEST_F(Loop, PauseFreezesTheScreenAndResumeCatchesUp) {
  start(UiState::with_labels({}));
  events_tx_.try_send(batch(1, {{0, 1.0}}));
  ASSERT_TRUE(wait_screen([](const auto& r) { return contains(r, 1, "step 1 "); }));
  send(Action{Action::Kind::TogglePause, 0});
  // Wait until the pause was seen (the header says so) and its one frame is
  // out (no frame since the last look).
  size_t frames = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const size_t before = std::exchange(frames, backend_.frames());
        return contains(backend_.rows(), 1, "paused") && frames == before;
      },
      10s, 20ms));
  events_tx_.try_send(batch(2, {{0, 2.0}}));
  backend_.resize(60, 16);
  // Time for frames to come if the pause did not hold (the loop draws every
  // 5 ms): nothing is to happen, so there is nothing to wait for instead.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(backend_.frames(), frames);
  send(Action{Action::Kind::TogglePause, 0});
  ASSERT_TRUE(wait_screen([](const auto& r) { return contains(r, 1, "step 2 "); }));
  EXPECT_EQ(text_width(backend_.rows()[0]), 60u);  // the new width
  quit();
}

// A source that sends faster than the loop folds must not starve drawing or
// the quit key: each frame takes a bounded share of the waiting events.
TEST_F(Loop, FloodOfEventsNeitherStarvesDrawingNorQuit) {
  std::vector<std::pair<uint16_t, double>> values;
  for (uint16_t id = 0; id < 512; ++id) values.emplace_back(id, id * 0.5);
  const Event flood_event = batch(1, values);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop.load()) (void)events_tx_.try_send(flood_event);
  });
  std::atomic<bool> done{false};
  thread_ = std::thread([&] {
    result_ = run(term_, *events_rx_, *actions_rx_, UiState::with_labels({}), 5ms);
    done.store(true);
  });
  const bool drew = eventually([&] { return backend_.frames() >= 3; });
  send(Action{Action::Kind::Quit, 0});
  const bool quit_seen = eventually([&] { return done.load(); });
  stop.store(true);  // lets a starved loop reach the quit so the test can end
  producer.join();
  thread_.join();
  EXPECT_TRUE(drew);
  EXPECT_TRUE(quit_seen);
  EXPECT_TRUE(result_);
}

TEST_F(Loop, DrawFailureEndsWithItsText) {
  // Set before the loop starts, so that its very first draw fails. No Quit is sent; the join
  // returns only because the error ends the loop.
  backend_.fail_next_draw("screen gone");
  start(UiState::with_labels({}));
  thread_.join();
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().kind(), core::ZilkError::Kind::Io);
  EXPECT_NE(result_.error().detail().find("screen gone"), std::string::npos);
}

// Keys as the loop applies them: selection through every metric, the
// search typed after "/", and the overlays.
TEST(ApplyAction, SelectionSearchAndOverlays) {
  using K = Action::Kind;
  UiState s = UiState::with_labels({{MetricId{0}, "lr"}, {MetricId{1}, "grad_norm"}, {MetricId{2}, "train/loss"},
                                    {MetricId{3}, "acc"}, {MetricId{4}, "val/acc"}, {MetricId{5}, "val/loss"}});
  s.apply(batch(1, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));
  EXPECT_EQ(s.selected, 2u);  // the first "loss", not the first metric
  // Keys go through the metrics as shown: ungrouped (lr, grad_norm, acc),
  // then train/loss, then val/acc and val/loss.
  auto key = [&](Key k) { return apply_action(s, action_for(k)); };
  const Key tab{Key::Kind::Tab, 0}, backtab{Key::Kind::BackTab, 0};
  EXPECT_TRUE(key(tab));
  EXPECT_EQ(s.selected, 4u);  // val/acc, after train/loss
  EXPECT_TRUE(key(tab));
  EXPECT_EQ(s.selected, 5u);  // the last shown
  EXPECT_TRUE(key(tab));
  EXPECT_EQ(s.selected, 0u);  // wraps around
  EXPECT_TRUE(key(backtab));
  EXPECT_EQ(s.selected, 5u);
  EXPECT_TRUE(key(ch('3')));
  EXPECT_EQ(s.selected, 3u);  // acc, shown third
  EXPECT_TRUE(key(ch('6')));
  EXPECT_EQ(s.selected, 5u);
  EXPECT_TRUE(key(ch('9')));  // no ninth metric
  EXPECT_EQ(s.selected, 5u);
  // z zooms the selected chart and back.
  EXPECT_TRUE(key(ch('z')));
  EXPECT_TRUE(s.zoomed);
  EXPECT_TRUE(key(ch('z')));
  EXPECT_FALSE(s.zoomed);

  // "/" then text: q and 1 are letters of the name here, not keys.
  EXPECT_TRUE(key(ch('/')));
  EXPECT_EQ(s.overlay, UiState::Overlay::Search);
  for (char32_t c : std::u32string_view(U"VAL/A")) EXPECT_TRUE(key(ch(c)));
  EXPECT_EQ(s.selected, 4u);
  EXPECT_TRUE(key(Key{Key::Kind::Backspace, 0}));
  EXPECT_TRUE(key(ch('q')));  // "val/q" matches nothing: the selection stays
  EXPECT_EQ(s.search, "VAL/q");
  EXPECT_EQ(s.selected, 4u);
  EXPECT_TRUE(key(Key{Key::Kind::Enter, 0}));
  EXPECT_EQ(s.overlay, UiState::Overlay::None);
  EXPECT_EQ(s.selected, 4u);
  // Esc abandons a search and goes back to the metric charted before.
  EXPECT_TRUE(key(ch('/')));
  EXPECT_TRUE(key(ch('l')));
  EXPECT_EQ(s.selected, 0u);
  EXPECT_TRUE(key(kEscKey));
  EXPECT_EQ(s.selected, 4u);

  // ? and a open their views; Esc closes a view before it quits.
  EXPECT_TRUE(key(ch('?')));
  EXPECT_EQ(s.overlay, UiState::Overlay::Help);
  EXPECT_TRUE(key(ch('a')));
  EXPECT_EQ(s.overlay, UiState::Overlay::Alerts);
  EXPECT_TRUE(key(kEscKey));
  EXPECT_EQ(s.overlay, UiState::Overlay::None);
  EXPECT_FALSE(key(kEscKey));
  EXPECT_FALSE(key(ch('q')));
  EXPECT_FALSE(apply_action(s, Action{K::Quit, 0}));
}

}  // namespace
}  // namespace app_test
}  // namespace zilk::tui
