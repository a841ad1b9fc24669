// The terminal dashboard's loop: events in, key actions in, a frame out about
// fifteen times a second, and the terminal put back as it was on the way out.
//
// Threads: the caller of run_terminal runs the loop and alone touches the
// state and the screen; the key thread (read_keys) blocks on terminal input
// and hands actions over a bounded channel; the live source feeds events over
// its own channel. Nothing is locked.
#pragma once

#include <chrono>
#include <functional>

#include "core/channel.h"
#include "core/error.h"
#include "core/types.h"
#include "tui/input.h"
#include "tui/screen.h"
#include "tui/ui.h"

namespace zilk::tui {

inline constexpr size_t kActionCapacity = 64;
inline constexpr std::chrono::milliseconds kFrameInterval{66};
// How long a lone ESC byte waits for the rest of a sequence before it counts
// as the Esc key.
inline constexpr std::chrono::milliseconds kEscTimeout{25};

// The work one loop iteration spends applying events before it looks at the
// keys and draws: at most as many events as the live-source channel holds,
// and at most about half a frame interval. A source that sends faster than
// the state folds would otherwise keep the drain going for ever, starving
// the screen and the quit key; what is left waits in the channel (which
// drops what does not fit) for the next frames.
inline constexpr size_t kMaxEventsPerFrame = 8192;
inline constexpr std::chrono::milliseconds kMaxFoldTimePerFrame{33};

// Applies one key action to the view: selection, pause, the overlays (help,
// alert list) and the "/" search, which reads the keys as text until Enter
// or Esc. Returns false when the action quits the dashboard.
bool apply_action(UiState& state, const Action& action);

// Runs the loop until a Quit action or a failed draw: applies the waiting
// events (within the bounds above), then every waiting action, then draws
// a frame unless paused (a key pressed while paused redraws once, with the
// header saying "paused"), then sleeps `interval`. A closed event or action
// channel is treated as empty.
// A drawing failure is returned as an Io error carrying its text.
// Looks at what the event stream cannot tell (a recorder that stopped
// reporting) and updates the state; called by the loop on its own thread
// about every kProbeInterval.
using StateProbe = std::function<void(UiState&)>;
inline constexpr std::chrono::seconds kProbeInterval{5};

core::Status run(Terminal& terminal, core::Receiver<core::Event>& events,
                 core::Receiver<Action>& actions, UiState state,
                 std::chrono::milliseconds interval = kFrameInterval, const StateProbe& probe = {});

// Where the key thread reads from. `signal_fd` (a signalfd, or -1) turns a
// termination signal into Quit; `stop_fd` (an eventfd, or -1) becoming
// readable ends the thread quietly.
struct KeyInput {
  int in_fd = 0;
  int signal_fd = -1;
  int stop_fd = -1;
};

// The key thread's body: reads input, maps key presses to actions and offers
// them to `sender` without blocking (dropped when full). Whether a key quits
// is the loop's decision (q is text while a name is typed), so the thread
// goes on after a Quit; it returns when the channel is closed or when woken
// through stop_fd. End of input, a read error and a termination signal
// deliver a forced Quit (waiting for room in the channel) and return.
void read_keys(core::Sender<Action> sender, KeyInput input);

// Takes over the terminal on standard input/output (raw mode, alternate
// screen, hidden cursor), runs the loop with a key thread, and restores the
// terminal however the loop ended. Returns the loop's error, or the
// restoring error when restoring failed.
core::Status run_terminal(core::Receiver<core::Event> events, UiState state, const StateProbe& probe = {});

}  // namespace zilk::tui
