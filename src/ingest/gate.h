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
// wait for a stream at once. While a stream is read, it lets the reading go
// on until the client closes or has sent nothing for kGrace: a cluster
// signals every process of a job at once, and the client's last batches and
// its end of run are still on their way.
//
// A supervising wrapper may hand over the read end of a pipe on which it
// writes one line when the training command has ended ("exit <code>",
// "signal <number>" or "spawn <errno>"); a stream that never began then
// stops being waited for.
//
// The wait calls `on_wait` before it waits and at least every kTick while
// it waits, for the owner's time-driven work.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <optional>

#include "core/error.h"
#include "core/fd.h"
#include "ingest/socket.h"

namespace zilk::ingest {

class StreamGate : public ReadGate {
 public:
  static constexpr std::chrono::milliseconds kGrace{2000};
  static constexpr std::chrono::milliseconds kTick{1000};

  // `listener` is non-blocking (waiting connections are taken until none
  // is left); `signals` a non-blocking signalfd.
  StreamGate(core::Fd listener, core::Fd signals, std::function<void()> on_wait)
      : listener_(std::move(listener)), signals_(std::move(signals)), on_wait_(std::move(on_wait)) {}

  void set_supervisor(core::Fd pipe) { supervisor_ = std::move(pipe); }

  // The training stream, or nothing when a stop signal came first or the
  // training command ended without connecting; an Io error when accepting
  // fails.
  core::Result<std::optional<core::Fd>> wait_for_stream();

  // ReadGate: while the stream is read, refuse newcomers, watch for stop
  // signals, and after one allow the stream kGrace of silence.
  core::Status wait_readable(int fd) override;

  // After the stream ended: waits up to `limit` for the supervisor's word on
  // the training command (its process usually ends right after it closes
  // the stream). At once when there is no supervisor or it spoke already.
  void await_training_end(std::chrono::milliseconds limit);

  // The stop signal received, 0 if none.
  int stop_signal() const { return stop_signal_; }
  // What the supervisor said of the training command's end, if it did.
  const std::optional<std::string>& training_end() const { return training_end_; }

 private:
  bool take_signal();
  void take_supervisor_line();
  void refuse_newcomers();
  int supervisor_fd() const { return supervisor_ ? supervisor_.get() : -1; }

  core::Fd listener_;
  core::Fd signals_;
  core::Fd supervisor_;
  std::function<void()> on_wait_;
  int stop_signal_ = 0;
  std::optional<std::string> training_end_;
  std::string supervisor_buf_;
};

}  // namespace zilk::ingest
