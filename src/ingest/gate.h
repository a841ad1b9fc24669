// The engine command's side of its socket: waiting for the training stream,
// refusing newcomers while it is read, and waking up for stop signals.
//
// Before the stream begins, every connection is a candidate: the first that
// sends a byte becomes the training stream; one that closes without a byte
// (a dashboard pointed at the wrong socket) is dropped and waiting goes on.
// Once the stream has begun, further connections are closed as soon as they
// arrive, so their writers learn at once that nobody reads them.
//
// A stop signal (read from a signalfd; the signals are blocked) ends the
// wait for a stream that has not begun once kGrace has passed without one.
// While a stream is read, it lets the reading go on until the client closes
// or has sent nothing for kGrace. A cluster signals every process of a job
// at once: the training process may still connect, and the client's last
// batches and its end of run are still on their way.
//
// A supervising wrapper may hand over its end of the supervisor channel
// (below): the training command's end, when it comes, means that a stream
// that never began stops being waited for; each stop signal the gate takes
// is told to the wrapper.
//
// The gate knows descriptors only. Its two waits go in rounds: each round
// polls once, for at most the time it is given, takes what woke it, and
// returns whether the wait is over; between rounds the owner does its own
// time-driven work. Nothing of the owner runs inside a round.
//
// Thread safety: used by one thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace zilk::ingest {

// The supervisor channel: `zilk slurm-wrap` gives the engine it starts one
// end of a Unix stream socketpair (`zilk engine --supervisor-fd N`). Each
// side writes lines of text: a word, then a space and its text when it has
// one, then a line feed; in the text a backslash is written `\\` and a line
// feed `\n`, so that a path holding either still makes one line.
//
//   wrapper to engine, once, when the training command has ended:
//     exit <code>        it exited with <code>
//     signal <number>    it was killed by signal <number>
//     spawn <errno>      it could not be started
//   engine to wrapper:
//     error <text>       recording cannot start, and why; the engine then
//                        exits 1 without printing it (the wrapper says it)
//     run <path>         it listens, recording into the run directory
//                        <path> (absolute); sent once, before any `signal`
//     signal <number>    it took stop signal <number> (one line per signal)
//
// A reader ignores words it does not know. Lines are short; one longer
// than its reader's limit is not taken whole (see ChannelReader).
struct ChannelLine {
  std::string word;
  std::string text;  // unescaped
  bool too_long = false;  // cut at the reader's limit: word and text empty
};

// The line for `word` and `text`, escaped, with its line feed.
std::string channel_line(std::string_view word, std::string_view text = {});
// Sends channel_line(word, text) on the socket `fd` without blocking and
// without raising SIGPIPE; false when it did not go whole (the other end is
// gone, or not reading). A line this short goes into the socket whole or
// not at all.
bool send_channel_line(int fd, std::string_view word, std::string_view text = {});

// Gathers a channel's bytes into lines. Thread safety: one thread.
class ChannelReader {
 public:
  explicit ChannelReader(size_t max_line = 4096) : max_line_(max_line) {}
  // Reads what `fd` (non-blocking) holds now: false once the other end
  // has closed (or reading failed other than EAGAIN/EINTR); the lines
  // read before stay to be taken.
  bool read_from(int fd);
  // The next whole line, if one has come. A line that grows past the
  // limit is given once as too_long, and the rest of it is skipped.
  std::optional<ChannelLine> next();

 private:
  size_t max_line_;
  std::string buf_;
  bool skipping_ = false;  // within a line given as too_long
};

class StreamGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kGrace{2000};

  // `listener` is listening and non-blocking (waiting connections are
  // taken until none is left); its owner keeps it open for the gate's life
  // (the socket is the owner's to remove). `signals` is a non-blocking
  // signalfd.
  StreamGate(int listener, core::Fd signals) : listener_(listener), signals_(std::move(signals)) {}

  // The engine's end of the supervisor channel, non-blocking: its one
  // line on the training command's end is read, and each stop signal taken
  // is told on it ("signal <n>"). A pipe's read end also serves, for the
  // reading alone.
  void set_supervisor(core::Fd channel) { supervisor_ = std::move(channel); }

  // One round of waiting for the training stream, of at most `at_most`
  // (less when a stop signal's grace ends sooner). Not over: call again.
  // Over: the training stream, or none when a stop signal came first (and
  // no stream began within kGrace of it) or the training command ended
  // without connecting. An Io error when accepting or polling fails.
  struct StreamWait {
    bool over = false;
    std::optional<core::Fd> stream;
  };
  core::Result<StreamWait> wait_for_stream(std::chrono::milliseconds at_most);

  // One round of waiting, while the stream is read, for `fd` (the stream)
  // to become readable, of at most `at_most`: true once it is readable (or
  // at its end), false when the round ended without that (call again).
  // Newcomers are refused meanwhile. After a stop signal the stream may be
  // silent for kGrace from `silent_since` (the start of the wait) or from
  // the signal, whichever came later (with a supervisor, also for as long
  // as the training command runs); then the Io error "stopped by signal".
  core::Result<bool> wait_readable(int fd, Clock::time_point silent_since, std::chrono::milliseconds at_most);

  // After the stream ended: waits up to `limit` for the supervisor's word on
  // the training command (its process usually ends right after it closes
  // the stream). At once when there is no supervisor or it spoke already.
  void await_training_end(std::chrono::milliseconds limit);

  // The first stop signal received, 0 if none. Later ones are taken too
  // (and told to the supervisor) but change nothing.
  int stop_signal() const { return stop_signal_; }
  // Takes the stop signals waiting now, without waiting; then as
  // stop_signal(). For a caller that must know whether a signal came
  // before something it just read.
  int take_stop_signals() {
    take_signal();
    return stop_signal_;
  }
  // What the supervisor said of the training command's end, if it did ("":
  // it went without a word, or said something else than one short line).
  const std::optional<std::string>& training_end() const { return training_end_; }
  // The training command's exit status from the supervisor's line: its
  // code, 128 + N after signal N, 127 when it could not be started (as a
  // shell says "not found"); nothing without such a line.
  std::optional<int> training_exit_status() const;

 private:
  void take_signal();
  void take_supervisor_line();
  void refuse_newcomers();
  // The channel while its line is awaited, else -1 (not polled).
  int supervisor_fd() const { return supervisor_ && !training_end_ ? supervisor_.get() : -1; }
  // The end of the wait for a stream: `stream`, or none; the other
  // candidates are closed.
  StreamWait end_wait(std::optional<core::Fd> stream);

  int listener_;
  core::Fd signals_;
  core::Fd supervisor_;
  int stop_signal_ = 0;
  Clock::time_point signal_at_;  // when stop_signal_ was taken
  std::optional<std::string> training_end_;
  static constexpr size_t kMaxSupervisorLine = 64;
  ChannelReader supervisor_lines_{kMaxSupervisorLine};
  std::vector<core::Fd> candidates_;  // connections that may become the stream
};

}  // namespace zilk::ingest
