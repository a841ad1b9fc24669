// The socket driver of a run's recorder (recorder.h): what `zilk engine`
// does with the training stream once its run is set up. The in-process
// worker (worker.h) is the other driver of the same recorder.
//
// It waits for the training stream on the listener (ingest/gate.h: the
// first connection that sends a byte; newcomers refused once it began),
// reads its frames into the recorder until RUN_FINISHED, the end of the
// stream, a broken frame, or, after a stop signal, StreamGate::kGrace of
// silence; then waits up to kTrainingEndWait for a supervisor's word on the
// training command and finishes the run (summary.json, with the reason, the
// stop signal and the training command's exit status).
//
// The stream is read in pieces of up to kStreamReadBuffer bytes (fewer
// reads and waits, and more records handed to the writer at once). Before
// every wait (for the stream, or for more of it), the driver hands the
// gathered records to the writer and does the recorder's time-driven work
// (heartbeat, machine samples); a wait lasts until the next of that work is
// due (Recorder::next_due), and at most kStreamTick, so that the machine is
// sampled as often as asked whether the client sends or not. The recorder waits for room in its writer's queue
// (RecorderOptions::wait_for_room, which the caller sets): a writer that
// falls behind holds the reading back, and the socket pushes back on the
// client. The machine's metrics follow the training process, the stream's
// peer.
//
// Thread safety: runs on the caller's thread, which drives the recorder
// for the whole call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "core/fd.h"
#include "core/types.h"
#include "engine/recorder.h"

namespace zilk::engine {

// How a recorded stream ended.
struct StreamOutcome {
  // The reason the driver gave the run: FAILED after a read error, else
  // INTERRUPTED (a RUN_FINISHED of the stream has the last word in the
  // summary).
  core::FinishReason reason = core::FinishReason::Interrupted;
  int stop_signal = 0;              // the stop signal received, 0 if none
  std::optional<int> exit_status;   // the training command's, from the supervisor
  // Waiting or reading failed (not after a stop signal: the stream then
  // ends however it ends).
  std::optional<core::ZilkError> read_error;
  core::Status writer;    // the log writer's result
  core::Status summary;   // writing summary.json
  std::optional<core::ZilkError> meta_error;  // the first error writing run.meta or config.json
  uint64_t dropped = 0;   // events of the stream not persisted
  uint64_t received = 0;  // events of the stream read
};

inline constexpr std::chrono::milliseconds kStreamTick{1000};
inline constexpr std::chrono::milliseconds kTrainingEndWait{3000};
inline constexpr size_t kStreamReadBuffer = 64 * 1024;

// Records the stream into `recorder` (started, not finished) and finishes
// it. `listener` is listening and non-blocking, and stays the caller's (who
// removes the socket while it is still open); `signals` a non-blocking
// signalfd of the stop signals, which the caller blocked; `supervisor`, if
// open, the engine's non-blocking end of a supervising wrapper's channel
// (ingest/gate.h), on which each stop signal taken is told.
// `started` is when the run began, for its elapsed time.
StreamOutcome record_stream(Recorder& recorder, const core::Fd& listener, core::Fd signals, core::Fd supervisor,
                            std::chrono::steady_clock::time_point started);

}  // namespace zilk::engine
