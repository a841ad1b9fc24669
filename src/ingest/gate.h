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
// A supervising wrapper may hand over the read end of a pipe on which it
// writes one line when the training command has ended ("exit <code>",
// "signal <number>" or "spawn <errno>"); a stream that never began then
// stops being waited for.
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
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace zilk::ingest {

class StreamGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kGrace{2000};

  // `listener` is listening and non-blocking (waiting connections are
  // taken until none is left); its owner keeps it open for the gate's life
  // (the socket is the owner's to remove). `signals` is a non-blocking
  // signalfd.
  StreamGate(int listener, core::Fd signals) : listener_(listener), signals_(std::move(signals)) {}

  // The read end of the supervisor's pipe, non-blocking.
  void set_supervisor(core::Fd pipe) { supervisor_ = std::move(pipe); }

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
  // the signal, whichever came later; then the Io error "stopped by signal".
  core::Result<bool> wait_readable(int fd, Clock::time_point silent_since, std::chrono::milliseconds at_most);

  // After the stream ended: waits up to `limit` for the supervisor's word on
  // the training command (its process usually ends right after it closes
  // the stream). At once when there is no supervisor or it spoke already.
  void await_training_end(std::chrono::milliseconds limit);

  // The stop signal received, 0 if none.
  int stop_signal() const { return stop_signal_; }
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
  int supervisor_fd() const { return supervisor_ ? supervisor_.get() : -1; }
  // The end of the wait for a stream: `stream`, or none; the other
  // candidates are closed.
  StreamWait end_wait(std::optional<core::Fd> stream);

  int listener_;
  core::Fd signals_;
  core::Fd supervisor_;
  int stop_signal_ = 0;
  Clock::time_point signal_at_;  // when stop_signal_ was taken
  std::optional<std::string> training_end_;
  std::string supervisor_buf_;
  std::vector<core::Fd> candidates_;  // connections that may become the stream
};

}  // namespace zilk::ingest
