#include "engine/stream.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "ingest/gate.h"
#include "ingest/socket.h"

namespace zilk::engine {
namespace {

using Clock = std::chrono::steady_clock;

// What the frame reader waits through: the gate's rounds, with the
// recorder's hand-over and time-driven work before each.
class StreamWaits final : public ingest::ReadGate {
 public:
  StreamWaits(Recorder& recorder, ingest::StreamGate& gate) : recorder_(recorder), gate_(gate) {}

  core::Result<std::optional<core::Fd>> wait_for_stream() {
    for (;;) {
      between_waits();
      auto round = gate_.wait_for_stream(round_limit());
      if (!round) return round.error();
      if (round->over) return std::move(round->stream);
    }
  }

  core::Status wait_readable(int fd) override {
    const Clock::time_point silent_since = Clock::now();
    for (;;) {
      between_waits();
      auto readable = gate_.wait_readable(fd, silent_since, round_limit());
      if (!readable) return readable.error();
      if (*readable) return core::ok();
    }
  }

 private:
  void between_waits() {
    recorder_.hand_over();
    recorder_.tick();
  }
  // A round ends by the recorder's next time-driven work (rounded up, so
  // that it is due when the round ends), and at the latest after a tick.
  std::chrono::milliseconds round_limit() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(recorder_.next_due() - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), kStreamTick);
  }

  Recorder& recorder_;
  ingest::StreamGate& gate_;
};

}  // namespace

StreamOutcome record_stream(Recorder& recorder, const core::Fd& listener, core::Fd signals, core::Fd supervisor,
                            Clock::time_point started) {
  ingest::StreamGate gate(listener.get(), std::move(signals));
  if (supervisor) gate.set_supervisor(std::move(supervisor));
  StreamWaits waits(recorder, gate);
  StreamOutcome out;
  bool stopped_before_end = false;
  auto stream = waits.wait_for_stream();
  if (!stream) {
    out.read_error = stream.error();
    out.reason = core::FinishReason::Failed;
  } else if (*stream) {
    const core::Fd& connection = **stream;
    if (const std::optional<pid_t> peer = ingest::peer_pid(connection)) recorder.set_training_pid(*peer);
    ingest::FrameReader reader(connection.get(), kStreamReadBuffer, &waits);
    for (;;) {
      auto frame = ingest::read_frame(reader);
      if (!frame) {
        if (gate.stop_signal() == 0) {
          out.read_error = frame.error();
          out.reason = core::FinishReason::Failed;
        }
        break;
      }
      auto* event = std::get_if<core::Event>(&*frame);
      if (!event) break;  // clean end of stream
      if (recorder.handle(std::move(*event))) {
        // The client's end of run: said after a stop signal, or before.
        stopped_before_end = gate.take_stop_signals() != 0;
        break;
      }
    }
  }

  // How the training command ended, from the wrapper that ran it.
  gate.await_training_end(kTrainingEndWait);
  const std::chrono::duration<double> elapsed = Clock::now() - started;
  out.stop_signal = gate.stop_signal();
  out.exit_status = gate.training_exit_status();
  FinishInfo info;
  info.reason = out.reason;
  info.elapsed_secs = elapsed.count();
  if (out.stop_signal != 0) info.signal = out.stop_signal;
  info.stopped_before_end = stopped_before_end;
  info.exit_status = out.exit_status;
  Recorder::Finished finished = recorder.finish_parts(info);
  out.writer = std::move(finished.writer);
  out.summary = std::move(finished.summary);
  out.meta_error = recorder.meta_error();
  out.dropped = recorder.dropped();
  out.received = recorder.received();
  return out;
}

}  // namespace zilk::engine
