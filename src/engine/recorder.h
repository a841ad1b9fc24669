// Recorder: turns a stream of events into a run directory. It is the one
// place that knows what a run directory holds and how an event becomes lines
// there; the in-process worker (worker.h) drives it from the event ring, and
// the socket driver (stream.h) from the stream of `zilk engine`.
//
// For each event, in order:
//   - METRICS_REGISTERED teaches it names (id -> name); with watch_announced
//     every newly announced metric gets an anomaly detector;
//   - an event without a time (core::Event::time: a client that does not
//     stamp its events) is given the wall-clock time it is handled; its row,
//     and the alerts it raises, carry the event's time, and a machine
//     sample the time it was taken;
//   - a Metric or MetricsBatch gives one metric row (rows.h), handed to the
//     log writer together with the event line as one record (a small batch
//     laid out, its numbers formatted once for both lines);
//   - the detectors watching a metric of the event run, and their alerts
//     follow the event into events.jsonl;
//   - RUN_STARTED from a client that starts its own run (adopt_run_started)
//     replaces run.meta's id and start time and writes config.json;
//   - RUN_FINISHED ends the run: it is never dropped, and its reason and
//     duration become the summary's.
// Records are gathered and handed to the sink together (hand_over), which
// the driver calls before it waits for more events. A driver that waits for
// room shares the writer's work when the writer is behind: it formats the
// numbers of some laid-out batches itself, more of them while it has to
// wait for room and fewer once the writer waits for records.
//
// While it records, heartbeat.json is rewritten every 10 s (replaced
// atomically), the first time at start: {"time_secs": wall clock, "host",
// "pid", "step": the last step seen, "steps": the distinct steps of the
// run's history so far, "recorded_secs": the time the run has recorded,
// its earlier attempts' and this one's so far}, so that readers can tell a
// run whose recorder died, how far it got and for how long it recorded.
// A continued run's attempt notes in run.meta the time the run had
// recorded when it began (store::Attempt), and that time is the earlier
// attempts' summary's duration or, for an attempt killed without one, what
// its files say it recorded (store::RunDir::recorded_so_far).
//
// One recorder at a time: a recorder holds its run directory's RunLock
// (store/run_lock.h) from start to finish. A continued run's attempt is
// noted in run.meta before any of its lines, and its first metric row is
// preceded in events.jsonl by a RUN_RESUMED at that row's step. Steps are
// counted as distinct steps of the one history (core::StepSet), however
// many rows share one.
//
// Media (distributions, texts, images: core/media.h) are checked before
// they are kept: one that breaks a bound (bucket edges that do not ascend,
// counts that do not add up, text that is not UTF-8, an image whose header
// is not what it claims or declares too many pixels, a name that is not a
// plain relative path), or that would take the run past its MediaLimits, is
// dropped and counted in "media" of the summary (not among the losses of
// the stream: it was refused, not lost), with one warning for each reason.
// An image's bytes become the file store::image_file_of names (written
// here, before its line); its line refers to the file by digest. The counts
// are in heartbeat.json and summary.json as "media" once any came.
//
// Values a reader could not take back are refused, with one warning each
// kind and the event counted among the losses: a step beyond 2^63 - 1; a
// RUN_FINISHED's duration that is negative, not finite or absurdly long,
// or its client_dropped beyond 2^53 (the value alone is then set aside). A
// RUN_RESUMED from the stream is not a client's to send and is passed over.
// A CONFIG_PATCH is merged into config.json (a JSON merge patch), which is
// replaced.
//
// Losses: dropped() counts the events of the stream that were not persisted
// (the alerts raised here are not events of the stream and do not count);
// the driver adds what was lost before the recorder saw it (the ring's drops,
// what a client reports it dropped, what was sent and never read) through
// FinishInfo, and the summary states the sum, and what each log lacks
// (store::Summary): the rows the recorder made that metrics.jsonl lacks,
// and the lines events.jsonl lacks (every event of the stream not
// persisted, and the alerts raised here that were lost).
//
// The end of a run is written even when its disk is full or its file
// system gone for a while: finishing tries the RUN_FINISHED line (the
// writer's) and summary.json (its own) again, with the writer's back-off
// (store::RetryPause), for up to kEndGrace. The summary is written as soon
// as it can be, counting a RUN_FINISHED line not written yet as lost, and
// written again if that line gets written after it. When the disk still
// has no room for it after that, heartbeat.json (which a finished run no
// longer needs) is removed to give it its room.
//
// Thread safety: driven by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/steps.h"
#include "core/types.h"
#include "engine/anomaly.h"
#include "engine/batch_shapes.h"
#include "engine/sampler.h"
#include "store/media.h"
#include "store/meta.h"
#include "store/resume.h"
#include "store/run_lock.h"
#include "store/sink.h"

namespace zilk::engine {

// Sees what the recorder persists, as it hands it over: for the in-process
// engine's live view and derived metrics.
class RecordObserver {
 public:
  virtual ~RecordObserver() = default;
  // Every event of the stream and every alert raised, in file order.
  virtual void recorded(const core::Event& event) = 0;
  // After a metric event and its alerts.
  virtual void after_metrics(const core::Event& event) = 0;
};

struct RecorderOptions {
  // Every metric the stream announces gets a detector, in announcement
  // order (the sidecar); otherwise only `detectors` (name, id) do, in that
  // order (the in-process engine, for its configured metrics).
  bool watch_announced = true;
  std::vector<std::pair<std::string, core::MetricId>> detectors;
  AlertSettings alerts;
  // RUN_STARTED from the stream is a client's own start: its id and start
  // time replace run.meta's and its config is written to config.json.
  bool adopt_run_started = true;
  // The run's configuration as written at start (config.json), for the
  // patches to go into.
  std::optional<core::JsonValue> config;
  // Names for ids the stream has not announced (in-process: the registry,
  // for an announcement the full ring dropped). Nothing: unnamed.
  std::function<std::optional<std::string>(core::MetricId)> fallback_name;
  // The project is provisional: a RUN_STARTED's project replaces it in
  // run.meta and the summary (the run directory keeps its name).
  bool adopt_client_project = false;
  // Handing over waits for room in the writer's queue rather than dropping
  // (the socket driver: the socket pushes back on the client instead).
  bool wait_for_room = false;
  // Handed over early beyond this many gathered records.
  size_t max_pending = 1024;
  // The machine's own metrics (sampler.h), sampled this often from the
  // start (nothing: off) as metric rows of their own, keyed by the last
  // step, epoch and phase the stream gave, with values under "sys/" names
  // only; they are never events of the stream, so they count neither as
  // steps nor as losses, and no detector watches them.
  std::optional<std::chrono::milliseconds> system_metrics;
  // The process whose tree is measured (0: none yet, see set_training_pid).
  pid_t training_pid = 0;
  std::string nvml_library = "libnvidia-ml.so.1";
  // The run directory holds an earlier attempt of this run (resume.h): the
  // logs are appended to; run.meta keeps the run's id, start time and
  // context and counts the restart; a client's RUN_STARTED does not replace
  // the id or start time; the summary carries the earlier losses and
  // restarts, and counts the steps of the one history the run shows.
  std::optional<store::ResumedRun> resumed;
  store::MediaLimits media;
};

// How a run ended, as its driver knows it.
struct FinishInfo {
  // Used when the stream brought no RUN_FINISHED.
  core::FinishReason reason = core::FinishReason::Interrupted;
  double elapsed_secs = 0;
  // Steps of the run when the driver counts them itself (the in-process
  // engine counts every emit, dropped or not); else the batches recorded.
  std::optional<uint64_t> steps{};
  // Events of the stream lost before the recorder saw them.
  uint64_t lost_upstream = 0;
  // The stop signal the driver received, if any.
  std::optional<int> signal{};
  // It came before the stream's RUN_FINISHED: a run the client then says
  // COMPLETED was stopped by it (a training that caught Ctrl-C and ended
  // well), and is INTERRUPTED.
  bool stopped_before_end = false;
  // The training command's exit status (128 + N for a death by signal N),
  // when a wrapper ran it: a non-zero one makes a run that did not say how
  // it ended FAILED.
  std::optional<int> exit_status{};
};

class Recorder {
 public:
  // Starts the log writer on `run_dir` (which exists) and writes run.meta,
  // and config.json when `config` is given. Errors: the logs cannot be
  // opened, or a file cannot be written (the writer is then shut down).
  static core::Result<std::unique_ptr<Recorder>> start(std::filesystem::path run_dir, store::RunMetaFile meta,
                                                       std::optional<core::JsonValue> config,
                                                       RecorderOptions options,
                                                       size_t sink_capacity = store::JsonlSink::kDefaultCapacity);

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  void set_observer(RecordObserver* observer) { observer_ = observer; }

  // Records one event; true when it ends the run (RUN_FINISHED, handed over
  // at once and never dropped).
  // Taken by reference: a batch is laid out from where it lies, not moved.
  bool handle(core::Event&& event);
  // Gives the gathered records to the log writer; what it has no room for
  // is dropped and counted.
  void hand_over();
  // Time-driven work, called by the driver from its waits and now and then
  // between events: rewrites heartbeat.json every kHeartbeatEvery.
  void tick();
  static constexpr std::chrono::seconds kHeartbeatEvery{10};
  // When tick() next has work: the next heartbeat or machine sample.
  std::chrono::steady_clock::time_point next_due() const;
  // The training process, once the driver knows it (the socket's peer).
  void set_training_pid(pid_t pid);

  // Events of the stream not persisted (exact once finished).
  uint64_t dropped() const;
  uint64_t received() const { return received_; }
  uint64_t batches() const { return batches_; }
  // Batches whose numbers were formatted on the driver's thread.
  uint64_t formatted_here() const { return formatted_here_; }
  // The first error writing run.meta or config.json during the run.
  const std::optional<core::ZilkError>& meta_error() const { return meta_error_; }
  const store::RunMetaFile& meta() const { return meta_; }
  const std::filesystem::path& run_dir() const { return run_dir_; }

  // How long finishing goes on trying to write a run's end (its RUN_FINISHED
  // line and summary.json) that cannot be written yet. Its drivers wait
  // longer for it: slurm-wrap gives its engine 5 s after the training ends,
  // and then 5 s more after SIGTERM (which the engine does not take while it
  // finishes), the Python client 10 s.
  static constexpr std::chrono::seconds kEndGrace{5};

  // Hands over what is gathered, waits for the writer to write and flush
  // everything, and writes summary.json, trying the run's end again for up
  // to kEndGrace. Returns the writer's error if it ended failing, else the
  // summary's. Once finished, does nothing.
  core::Status finish(const FinishInfo& info) {
    Finished f = finish_parts(info);
    if (!f.writer) return std::move(f.writer);
    return std::move(f.summary);
  }
  // The same, with the writer's result and the summary's apart.
  struct Finished {
    core::Status writer;
    core::Status summary;
  };
  Finished finish_parts(const FinishInfo& info);
  bool finished() const { return finished_; }

 private:
  Recorder(std::filesystem::path run_dir, store::RunMetaFile meta, RecorderOptions options, store::JsonlSink sink);

  const std::string* name_of(core::MetricId id);
  void learn_names(const core::MetricsRegistered& reg, bool announced = true);
  void run_detectors(const core::Event& event);
  void adopt_client_start(const core::RunMeta& client);
  void keep_meta_error(core::Status st);
  void write_heartbeat();
  void sample_system();
  // Whether a metric event's step can be recorded (else refused, warned).
  bool step_takes(uint64_t step);
  void take_finish(core::RunFinished finished);
  void patch_config(const core::JsonValue& patch);
  void warn_once(std::string_view what, const std::string& text);
  // A distribution, text or image: checked, counted, and (images) stored.
  void take_media(core::Event&& event);
  void drop_media(std::string_view kind, const std::string& name, uint64_t step, const std::string& why);

  static constexpr uint32_t kNoDetector = UINT32_MAX;

  std::filesystem::path run_dir_;
  store::RunMetaFile meta_;
  RecorderOptions options_;
  store::JsonlSink sink_;
  RecordObserver* observer_ = nullptr;

  // By metric id; a deque, so that a name's address stays while names are
  // added (a row plan holds them).
  std::deque<std::string> names_;
  std::vector<bool> named_;
  uint64_t names_version_ = 0;
  // Row plans, layouts and detector feeds by batch shape.
  BatchShapes shapes_;

  // Of every kShareTurns laid-out batches, the first format_share_ are
  // handed over with their numbers formatted here (wait_for_room only).
  void queue_laid_out(const core::MetricsBatch& b, const store::RowLayout& layout, std::optional<double> time);
  static constexpr uint32_t kShareTurns = 16;
  uint32_t format_share_ = 0;
  uint32_t format_turn_ = 0;
  uint64_t formatted_here_ = 0;
  std::unique_ptr<store::NumberCache> numbers_;  // made when first needed

  void add_detector(const std::string& name, core::MetricId id);
  void apply_client_alerts(const core::JsonValue& settings);

  std::vector<AnomalyDetector> detectors_;
  std::vector<core::MetricId> detector_ids_;  // the metric each detector watches
  std::vector<std::string> detector_names_;
  std::vector<bool> detector_on_;
  std::vector<uint32_t> announced_detector_;  // by metric id, watch_announced only

  std::vector<core::AlertRecord> alerts_;  // raised by the event being handled
  std::vector<store::Record> pending_;      // gathered, not yet handed over
  std::vector<size_t> own_records_;         // where in pending_ our alerts and samples are
  std::optional<core::RunFinished> finish_;
  std::optional<core::ZilkError> meta_error_;
  uint64_t batches_ = 0;
  uint64_t received_ = 0;
  size_t own_drops_ = 0;
  bool finished_ = false;
  uint64_t last_step_ = 0;
  std::optional<uint64_t> first_step_;  // of the stream's metric events
  core::StepSet steps_;                 // the history's distinct steps
  store::RunLock lock_;
  core::JsonValue config_;
  uint64_t refused_ = 0;  // events of the stream refused for their values
  std::vector<std::string> warned_;
  store::MediaCounts media_;
  uint32_t last_epoch_ = 0;
  core::Phase last_phase_ = core::Phase::Train;
  std::chrono::steady_clock::time_point last_heartbeat_;
  // When this attempt began recording, and the time the run had recorded
  // before it (its earlier attempts'): the heartbeat's recorded_secs.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  double earlier_secs_ = 0;
  std::unique_ptr<SystemSampler> sampler_;
  std::chrono::steady_clock::time_point last_sample_;
};

// How often to sample the machine unless told otherwise: every second, or
// what $ZILK_SYSTEM_METRICS says ("off", or seconds such as "0.5").
std::optional<std::chrono::milliseconds> default_system_metrics();
// Parses "off" or a number of seconds (at least 0.05); nothing when `text`
// is neither.
std::optional<std::optional<std::chrono::milliseconds>> parse_system_metrics(std::string_view text);

// Where this process runs: "host", "pid", and under SLURM a "slurm" object
// of the job's identity, as run.meta records it.
core::JsonValue::Object recording_identity();

}  // namespace zilk::engine
