#include "tui/app.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "core/utf8.h"
#include "core/thread.h"
#include "tui/tty.h"

namespace zilk::tui {
namespace {

constexpr std::string_view kEnterAltScreen = "\x1b[?1049h";
constexpr std::string_view kLeaveAltScreen = "\x1b[?1049l";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[0m\x1b[?25h";

enum class Offer { Continue, Stop };

Offer offer(core::Sender<Action>& sender, Action action) {
  switch (sender.try_send(action)) {
    case core::SendResult::Sent: return Offer::Continue;
    case core::SendResult::Full: return Offer::Continue;
    case core::SendResult::Disconnected: return Offer::Stop;
  }
  return Offer::Stop;
}

// A quit asked for by a signal must not be lost to a full channel: the loop
// drains it within a frame, so wait for room.
void deliver_quit(core::Sender<Action>& sender) {
  for (;;) {
    // No key: a quit that no view reads as text.
    const auto r = sender.try_send(Action{Action::Kind::Quit, 0, Key{}});
    if (r != core::SendResult::Full) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Undoes what run_terminal set up, in order, once; also on unwinding.
class TerminalSession {
 public:
  TerminalSession(RawMode raw, int out_fd) : raw_(std::move(raw)), out_fd_(out_fd) {}
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  ~TerminalSession() { (void)restore(); }

  core::Status restore() {
    if (restored_) return core::ok();
    restored_ = true;
    const core::Status cursor = core::write_all(out_fd_, kShowCursor);
    const core::Status raw = raw_.disable();
    const core::Status screen = core::write_all(out_fd_, kLeaveAltScreen);
    if (!raw) return raw;
    if (!screen) return screen;
    return cursor;
  }

 private:
  RawMode raw_;
  int out_fd_;
  bool restored_ = false;
};

// A key typed while a metric name is being searched: text, or the end of
// the search.
void search_key(UiState& state, const Key& key) {
  switch (key.kind) {
    case Key::Kind::Esc:
      state.selected = state.selected_before_search;
      state.overlay = UiState::Overlay::None;
      return;
    case Key::Kind::Enter: state.overlay = UiState::Overlay::None; return;
    case Key::Kind::Backspace:
      while (!state.search.empty()) {
        const unsigned char c = static_cast<unsigned char>(state.search.back());
        state.search.pop_back();
        if ((c & 0xC0) != 0x80) break;  // a whole UTF-8 character
      }
      break;
    case Key::Kind::Char:
      if (key.ch >= 0x20) {
        std::string utf8;
        core::append_utf8(utf8, key.ch);
        state.search += utf8;
      }
      break;
    default: return;
  }
  if (auto found = state.find_metric(state.search)) state.select(*found);
}

void toggle(UiState& state, UiState::Overlay overlay) {
  state.overlay = state.overlay == overlay ? UiState::Overlay::None : overlay;
}

}  // namespace

bool apply_action(UiState& state, const Action& action) {
  using K = Action::Kind;
  if (state.overlay == UiState::Overlay::Search && action.key.kind != Key::Kind::Other) {
    search_key(state, action.key);
    return true;
  }
  // Esc closes a view before it quits.
  if (action.kind == K::Quit && action.key.kind == Key::Kind::Esc &&
      state.overlay != UiState::Overlay::None) {
    state.overlay = UiState::Overlay::None;
    return true;
  }
  switch (action.kind) {
    case K::Quit: return false;
    case K::Select: state.select_shown(action.index); break;
    case K::TogglePause: state.paused = !state.paused; break;
    case K::Next: state.select_next(); break;
    case K::Prev: state.select_prev(); break;
    case K::Search:
      state.overlay = UiState::Overlay::Search;
      state.search.clear();
      state.selected_before_search = state.selected;
      break;
    case K::Help: toggle(state, UiState::Overlay::Help); break;
    case K::Alerts: toggle(state, UiState::Overlay::Alerts); break;
    case K::Zoom: state.zoomed = !state.zoomed; break;
    case K::Texts:
      if (!state.media.texts.empty()) toggle(state, UiState::Overlay::Texts);
      break;
    case K::NextDistribution: state.media.select_next(); break;
    case K::Other: break;
  }
  return true;
}

core::Status run(Terminal& terminal, core::Receiver<core::Event>& events,
                 core::Receiver<Action>& actions, UiState state,
                 std::chrono::milliseconds interval, const StateProbe& probe) {
  auto next_probe = std::chrono::steady_clock::now();
  for (;;) {
    if (probe && std::chrono::steady_clock::now() >= next_probe) {
      probe(state);
      next_probe = std::chrono::steady_clock::now() + kProbeInterval;
    }
    const auto fold_deadline = std::chrono::steady_clock::now() + kMaxFoldTimePerFrame;
    for (size_t n = 0; n < kMaxEventsPerFrame; ++n) {
      // The clock is read once per 64 events: cheap beside applying them.
      if (n % 64 == 63 && std::chrono::steady_clock::now() >= fold_deadline) break;
      auto ev = events.try_recv();
      if (!ev) break;
      state.apply(*ev);
    }
    bool acted = false;
    while (auto action = actions.try_recv()) {
      if (!apply_action(state, *action)) return core::ok();
      acted = true;
    }
    if (!state.paused || acted) {
      state.clock_secs = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      const core::Status drawn = terminal.draw([&](Frame& f) { render(f, state); });
      if (!drawn) return core::ZilkError::io_message(drawn.error().to_string());
    }
    std::this_thread::sleep_for(interval);
  }
}

void read_keys(core::Sender<Action> sender, KeyInput input) {
  std::string pending;
  std::vector<Key> keys;
  char buf[256];
  for (;;) {
    // A sequence left incomplete waits briefly for the rest of its bytes.
    const int timeout = pending.empty() ? -1 : static_cast<int>(kEscTimeout.count());
    pollfd fds[3] = {{input.in_fd, POLLIN, 0}, {input.signal_fd, POLLIN, 0},
                     {input.stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      [[maybe_unused]] const ssize_t r = ::read(input.signal_fd, &info, sizeof info);
      deliver_quit(sender);
      return;
    }
    bool timed_out = n == 0;
    if (fds[0].revents != 0) {
      const ssize_t r = ::read(input.in_fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        // End of input or a read error (the terminal hung up): no key can
        // quit any more, so quit now rather than run on unreachable.
        deliver_quit(sender);
        return;
      }
      pending.append(buf, static_cast<size_t>(r));
      timed_out = false;
    }
    keys.clear();
    const size_t used = decode_keys(pending, timed_out, keys);
    pending.erase(0, used);
    for (const Key& key : keys) {
      if (offer(sender, action_for(key)) == Offer::Stop) return;
    }
  }
}

core::Status run_terminal(core::Receiver<core::Event> events, UiState state, const StateProbe& probe) {
  constexpr int kIn = STDIN_FILENO;
  constexpr int kOut = STDOUT_FILENO;
  // Signals that arrive before the key thread listens stay pending for it.
  ZILK_TRY(block_exit_signals());
  auto signals = ExitSignals::open();
  if (!signals) return signals.error();
  auto stop = WakeFd::open();
  if (!stop) return stop.error();

  auto raw = RawMode::enable(kIn);
  if (!raw) return raw.error();
  TerminalSession session(std::move(*raw), kOut);
  if (auto st = core::write_all(kOut, kEnterAltScreen); !st) {
    (void)session.restore();
    return st;
  }
  (void)core::write_all(kOut, kHideCursor);

  AnsiBackend backend(kOut, ::isatty(kOut) ? kOut : kIn, color_depth_from_env(std::getenv("COLORTERM")));
  Terminal terminal(backend);
  auto [action_tx, action_rx] = core::make_channel<Action>(kActionCapacity);
  std::optional<std::thread> keys;
  keys.emplace(core::spawn_thread(read_keys, std::move(action_tx), KeyInput{kIn, signals->fd(), stop->fd()}));

  const core::Status loop = run(terminal, events, action_rx, std::move(state), kFrameInterval, probe);

  const core::Status restored = session.restore();
  // The key thread may still be blocked on input (after a drawing failure):
  // wake it so that leaving never waits for another key.
  stop->wake();
  keys->join();
  if (!restored) return restored;
  return loop;
}

}  // namespace zilk::tui
