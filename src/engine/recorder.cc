#include "engine/recorder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/media.h"
#include "core/utf8.h"
#include "core/warn.h"
#include "store/run_dir.h"
#include "store/runs.h"

namespace zilk::engine {

core::Result<std::unique_ptr<Recorder>> Recorder::start(std::filesystem::path run_dir, store::RunMetaFile meta,
                                                        std::optional<core::JsonValue> config,
                                                        RecorderOptions options, size_t sink_capacity) {
  // One recorder at a time: a continued run's lock was taken before its
  // files were touched; a new run's is taken here.
  store::RunLock lock;
  if (options.resumed && options.resumed->lock.held()) {
    lock = std::move(options.resumed->lock);
  } else {
    auto taken = store::RunLock::acquire(run_dir);
    if (!taken) return taken.error();
    lock = std::move(*taken);
  }
  auto sink = store::JsonlSink::spawn_with_capacity(run_dir, sink_capacity);
  if (!sink) return sink.error();
  // On an early return the writer is shut down; its files stay, empty.
  auto fail = [&](const core::ZilkError& e) -> core::Result<std::unique_ptr<Recorder>> {
    (void)sink->finish();
    return e;
  };
  if (meta.identity.empty()) meta.identity = recording_identity();
  if (options.resumed) {
    meta.identity.emplace_back("restarts", options.resumed->restarts + 1);
    // Noted before any of the attempt's lines: readers of the logs learn
    // where its history goes on before they meet its rows.
    meta.attempts.push_back(
        store::Attempt{options.resumed->metrics_size, options.resumed->events_size, options.resumed->duration_secs});
  }
  std::unique_ptr<SystemSampler> sampler;
  if (options.system_metrics) {
    sampler = std::make_unique<SystemSampler>(options.training_pid, options.nvml_library);
    core::JsonValue::Object about{{"interval_secs", static_cast<double>(options.system_metrics->count()) / 1000.0},
                                  {"gpus", static_cast<uint64_t>(sampler->gpus())}};
    if (sampler->gpus() == 0) about.emplace_back("gpu_note", sampler->gpu_note());
    meta.identity.emplace_back("system_metrics", core::JsonValue(std::move(about)));
  }
  if (auto st = store::write_json(run_dir, store::kRunMetaFile, meta.to_json()); !st) return fail(st.error());
  if (config) {
    if (auto st = store::write_json(run_dir, store::kConfigFile, *config); !st) return fail(st.error());
  }
  std::unique_ptr<Recorder> recorder(
      new Recorder(std::move(run_dir), std::move(meta), std::move(options), std::move(*sink)));
  recorder->lock_ = std::move(lock);
  if (config) recorder->config_ = std::move(*config);
  if (recorder->options_.resumed) recorder->steps_ = recorder->options_.resumed->steps;
  recorder->sampler_ = std::move(sampler);
  // The machine's rows carry on from the earlier attempt's last step: a
  // lower one would read as a rewind of the run's history.
  if (recorder->options_.resumed) recorder->last_step_ = recorder->options_.resumed->last_step;
  if (recorder->options_.resumed) recorder->earlier_secs_ = recorder->options_.resumed->duration_secs;
  if (recorder->options_.resumed) recorder->media_ = recorder->options_.resumed->media;
  recorder->write_heartbeat();
  if (recorder->sampler_) recorder->sample_system();
  return recorder;
}

std::optional<std::optional<std::chrono::milliseconds>> parse_system_metrics(std::string_view text) {
  if (text == "off") return std::optional<std::chrono::milliseconds>();
  const std::string t(text);
  char* end = nullptr;
  const double secs = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size() || !(secs >= 0.05 && secs <= 86400)) return std::nullopt;
  return std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(static_cast<int64_t>(secs * 1000)));
}

std::optional<std::chrono::milliseconds> default_system_metrics() {
  if (const char* v = std::getenv("ZILK_SYSTEM_METRICS"); v && *v) {
    if (auto parsed = parse_system_metrics(v)) return *parsed;
  }
  return std::chrono::milliseconds(1000);
}

core::JsonValue::Object recording_identity() {
  core::JsonValue::Object id{{"host", store::host_name()}, {"pid", static_cast<uint64_t>(::getpid())}};
  core::JsonValue::Object slurm;
  const std::pair<const char*, const char*> keys[] = {
      {"job_id", "SLURM_JOB_ID"},       {"array_job_id", "SLURM_ARRAY_JOB_ID"},
      {"array_task_id", "SLURM_ARRAY_TASK_ID"}, {"job_name", "SLURM_JOB_NAME"},
      {"step_id", "SLURM_STEP_ID"},     {"restart_count", "SLURM_RESTART_COUNT"},
      {"nodelist", "SLURM_JOB_NODELIST"}};
  for (const auto& [key, var] : keys) {
    const char* v = std::getenv(var);
    if (v && *v && core::is_valid_utf8(v)) slurm.emplace_back(key, std::string(v));
  }
  if (!slurm.empty()) id.emplace_back("slurm", core::JsonValue(std::move(slurm)));
  return id;
}

void Recorder::tick() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_heartbeat_ >= kHeartbeatEvery) write_heartbeat();
  if (sampler_ && now - last_sample_ >= *options_.system_metrics) sample_system();
}

std::chrono::steady_clock::time_point Recorder::next_due() const {
  const auto beat = last_heartbeat_ + kHeartbeatEvery;
  return sampler_ ? std::min(beat, last_sample_ + *options_.system_metrics) : beat;
}

void Recorder::set_training_pid(pid_t pid) {
  if (sampler_) sampler_->set_root(pid);
}

void Recorder::sample_system() {
  last_sample_ = std::chrono::steady_clock::now();
  SystemSampler::Sample values = sampler_->sample();
  if (values.empty()) return;
  core::MetricRecord row;
  row.step = last_step_;
  row.epoch = last_epoch_;
  row.phase = last_phase_;
  row.time = core::time_now();  // when the machine was sampled
  for (auto& [name, value] : values) row.values.emplace(std::move(name), value);
  own_records_.push_back(pending_.size());  // not an event of the stream
  pending_.emplace_back(std::move(row));
  hand_over();
}

void Recorder::write_heartbeat() {
  last_heartbeat_ = std::chrono::steady_clock::now();
  const std::chrono::duration<double> recording = last_heartbeat_ - started_;
  core::JsonValue beat(core::JsonValue::Object{{"time_secs", store::wall_clock_secs()},
                                               {"host", store::host_name()},
                                               {"pid", static_cast<uint64_t>(::getpid())},
                                               {"step", last_step_},
                                               {"steps", steps_.count()},
                                               {"recorded_secs", earlier_secs_ + recording.count()}});
  if (media_.any()) beat.as_object().emplace_back("media", media_.to_json());
  // A heartbeat that cannot be written is tried again at the next tick; the
  // run's logs matter more than the file that says the recorder lives.
  (void)store::write_json(run_dir_, store::kHeartbeatFile, beat);
}

Recorder::Recorder(std::filesystem::path run_dir, store::RunMetaFile meta, RecorderOptions options,
                   store::JsonlSink sink)
    : run_dir_(std::move(run_dir)), meta_(std::move(meta)), options_(std::move(options)), sink_(std::move(sink)) {
  for (const auto& [name, id] : options_.detectors) add_detector(name, id);
}

// A detector for `name`, named in its messages as the metric was logged, with
// the metric's settings; one whose settings turn it off is kept but never
// fed, so that the detectors keep their places.
void Recorder::add_detector(const std::string& name, core::MetricId id) {
  const std::optional<double> z = options_.alerts.z_for(name);
  detectors_.emplace_back(name, id, z.value_or(AnomalyDetector::kZThreshold));
  detector_ids_.push_back(id);
  detector_names_.push_back(name);
  detector_on_.push_back(z.has_value());
}

// A client's own settings, from its RUN_STARTED: detectors made already
// start afresh with them.
void Recorder::apply_client_alerts(const core::JsonValue& settings) {
  options_.alerts.merge_json(settings);
  for (size_t d = 0; d < detectors_.size(); ++d) {
    const std::optional<double> z = options_.alerts.z_for(detector_names_[d]);
    detectors_[d] = AnomalyDetector(detector_names_[d], detector_ids_[d],
                                    z.value_or(AnomalyDetector::kZThreshold));
    detector_on_[d] = z.has_value();
  }
  shapes_.detectors_changed();
}

Recorder::~Recorder() {
  // A driver that never finished: the writer still writes what it has.
  if (!finished_) {
    hand_over();
    (void)sink_.finish();
  }
}

bool Recorder::step_takes(uint64_t step) {
  if (step <= static_cast<uint64_t>(INT64_MAX)) return true;
  ++refused_;
  warn_once("step", "a metric event with step " + std::to_string(step) +
                        " (beyond 2^63 - 1) was refused; such events are not recorded");
  return false;
}

void Recorder::warn_once(std::string_view what, const std::string& text) {
  if (std::find(warned_.begin(), warned_.end(), what) != warned_.end()) return;
  warned_.emplace_back(what);
  core::warn(text);
}

void Recorder::drop_media(std::string_view kind, const std::string& name, uint64_t step, const std::string& why) {
  ++media_.dropped;
  std::string quoted;
  core::append_json_string(quoted, name);
  // One warning for each reason, whatever the numbers and names in it.
  std::string reason = "media " + std::string(kind) + ": ";
  for (char c : why.substr(0, why.find('"')))
    if (c < '0' || c > '9') reason.push_back(c);
  warn_once(reason,
            std::string(kind) + " " + quoted + " at step " + std::to_string(step) + " was dropped: " + why +
                "; such items are dropped and counted in summary.json's media.dropped (said once)");
}

void Recorder::take_media(core::Event&& event) {
  const store::MediaLimits& limits = options_.media;
  std::string_view kind;
  const std::string* name = nullptr;
  std::string_view image_format;  // an image's, as its header says
  uint64_t step = 0;
  uint64_t bytes = 0;
  std::optional<std::string> bad;
  if (const auto* d = event.get_if<core::Distribution>()) {
    kind = "distribution", name = &d->name, step = d->step;
    bad = core::check_distribution(*d);
  } else if (const auto* t = event.get_if<core::Text>()) {
    kind = "text", name = &t->name, step = t->step, bytes = t->text.size();
    bad = core::check_text(*t);
  } else if (const auto* i = event.get_if<core::Image>()) {
    kind = "image", name = &i->name, step = i->step, bytes = i->data.size();
    if (auto header = core::check_image(*i); !header) bad = header.error().to_string();
    else image_format = header->format;
  }
  if (!bad && step > static_cast<uint64_t>(INT64_MAX)) bad = "a step beyond 2^63 - 1";
  if (bad) return drop_media(kind, *name, step, *bad);
  const uint64_t kept = media_.distributions + media_.texts + media_.images;
  if (kept >= limits.max_count || bytes > limits.max_bytes - std::min(limits.max_bytes, media_.bytes)) {
    ++media_.dropped;
    warn_once("media limit", "the run's media limit (" + std::to_string(limits.max_count) + " items, " +
                                 std::to_string(limits.max_bytes) + " bytes of images and texts) is reached at " +
                                 std::string(kind) + " " + core::to_json_compact(core::JsonValue(*name)) + " of step " +
                                 std::to_string(step) + "; what goes past it is dropped and counted in "
                                 "summary.json's media.dropped (said once)");
    return;
  }
  if (auto* image = event.get_if<core::Image>()) {
    image->format = std::string(image_format);
    image->digest = std::string(store::kDigestPrefix) + core::sha256_hex(image->data);
    image->size = image->data.size();
    const std::optional<std::string> file = store::image_file_of(image->digest, image->format);
    if (core::Status st = store::store_image(run_dir_, *file, image->data); !st)
      return drop_media(kind, *name, step, "its file cannot be written (" + st.error().to_string() + ")");
    image->data = std::string();
    ++media_.images;
  } else if (event.is<core::Text>()) {
    ++media_.texts;
  } else {
    ++media_.distributions;
  }
  media_.bytes += bytes;
  if (observer_) observer_->recorded(event);
  pending_.emplace_back(std::move(event));
  if (pending_.size() >= options_.max_pending) hand_over();
}

bool Recorder::handle(core::Event&& event) {
  ++received_;
  bool ends_run = false;
  // A client that does not stamp its events gets the time they came in.
  if (!event.time()) event.set_time(core::time_now());
  if (event.is<core::Distribution>() || event.is<core::Text>() || event.is<core::Image>()) {
    take_media(std::move(event));
    return false;
  }
  if (event.is<core::RunResumed>()) {
    // The recorder's own word about the run's history, not a client's.
    warn_once("resumed", "a RUN_RESUMED event from the training stream was passed over");
    return false;
  }
  if (const auto* batch = event.get_if<core::MetricsBatch>(); batch && !step_takes(batch->step)) return false;
  if (const auto* m = event.get_if<core::Metric>(); m && !step_takes(m->step)) return false;
  // An observer sees the event after this, so it is copied for the writer
  // rather than moved.
  const bool observed = observer_ != nullptr;
  if (observed) observer_->recorded(event);
  const bool metrics = event.carries_metrics();
  if (metrics) {
    auto name_of = [this](core::MetricId id) { return this->name_of(id); };
    const auto* batch = event.get_if<core::MetricsBatch>();
    const uint64_t row_step = batch ? batch->step : event.get_if<core::Metric>()->step;
    if (!first_step_) {
      first_step_ = row_step;
      if (options_.resumed) {
        // The attempt's first row: the history goes on from its step.
        steps_.cut_from(row_step);
        own_records_.push_back(pending_.size());
        core::Event resumed(core::RunResumed{row_step});
        resumed.set_time(event.time());
        pending_.emplace_back(std::move(resumed));
      }
    }
    steps_.add(row_step);
    if (batch) {
      ++batches_;
      last_step_ = batch->step;
      last_epoch_ = batch->epoch;
      last_phase_ = batch->phase;
      // The batch's row plan, made or kept once here for the detectors and
      // the layout below.
      (void)shapes_.plan(*batch, name_of, names_version_);
    } else {
      const auto& m = *event.get_if<core::Metric>();
      last_step_ = m.step;
      last_epoch_ = m.epoch;
      last_phase_ = m.phase;
    }
    run_detectors(event);
    // One record: both lines or neither, a loss counted once.
    if (const store::RowLayout* layout = batch ? shapes_.layout_for(*batch, names_version_, sink_) : nullptr) {
      queue_laid_out(*batch, *layout, event.time());
    } else {
      core::MetricRecord row = shapes_.row(event, name_of, names_version_);
      pending_.emplace_back(store::EventWithRow{observed ? event : std::move(event), std::move(row)});
    }
  } else {
    if (const auto* reg = event.get_if<core::MetricsRegistered>()) {
      learn_names(*reg);
    } else if (const auto* started = event.get_if<core::RunStarted>()) {
      if (options_.adopt_run_started) adopt_client_start(started->meta);
    } else if (const auto* finished = event.get_if<core::RunFinished>()) {
      take_finish(*finished);
      ends_run = true;
    } else if (const auto* patch = event.get_if<core::ConfigPatch>()) {
      patch_config(patch->patch);
    }
    if (ends_run) {
      hand_over();
      sink_.write_final_event(std::move(event));  // the end of a run is never dropped
    } else {
      pending_.emplace_back(std::move(event));
    }
  }
  for (core::AlertRecord& alert : alerts_) {
    own_records_.push_back(pending_.size());
    core::Event alert_event(core::Alert{std::move(alert)});
    alert_event.set_time(event.time());  // raised by the event
    if (observed) observer_->recorded(alert_event);
    pending_.emplace_back(std::move(alert_event));
  }
  alerts_.clear();
  if (metrics && observed) observer_->after_metrics(event);  // not moved: observed
  if (pending_.size() >= options_.max_pending) hand_over();
  return ends_run;
}

void Recorder::take_finish(core::RunFinished finished) {
  // The stream's own measure of its run, when a reader could take it back.
  constexpr double kMostSecs = 1e9;  // about 31 years
  if (!(finished.duration_secs >= 0 && finished.duration_secs <= kMostSecs)) {
    warn_once("duration", "RUN_FINISHED gave a duration of " + core::plain_number(finished.duration_secs) +
                              " s; the recorder's own measure is kept");
    finished.duration_secs = std::nan("");
  }
  constexpr uint64_t kMostDrops = uint64_t{1} << 53;
  if (finished.client_dropped && *finished.client_dropped > kMostDrops) {
    warn_once("client_dropped", "RUN_FINISHED said " + std::to_string(*finished.client_dropped) +
                                    " events were dropped by the client, which cannot be; it is not counted");
    finished.client_dropped.reset();
  }
  finish_ = finished;
}

namespace {

// A JSON merge patch (RFC 7386) of `target`: an object's members replace
// the target's (null removes one, an object merges into one); anything else
// replaces the whole.
void merge_patch(core::JsonValue& target, const core::JsonValue& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = core::JsonValue(core::JsonValue::Object{});
  core::JsonValue::Object& members = target.as_object();
  for (const auto& [key, value] : patch.as_object()) {
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
    if (value.is_null()) {
      if (it != members.end()) members.erase(it);
    } else if (it != members.end()) {
      merge_patch(it->second, value);
    } else {
      members.emplace_back(key, core::JsonValue());
      merge_patch(members.back().second, value);
    }
  }
}

}  // namespace

void Recorder::patch_config(const core::JsonValue& patch) {
  merge_patch(config_, patch);
  keep_meta_error(store::write_json(run_dir_, store::kConfigFile, config_));
}

void Recorder::queue_laid_out(const core::MetricsBatch& b, const store::RowLayout& layout,
                              std::optional<double> time) {
  // Laid out where the writer will find it.
  if (format_turn_++ % kShareTurns >= format_share_) {
    std::get<store::LaidOutBatch>(pending_.emplace_back(std::in_place_type<store::LaidOutBatch>))
        .assign(b, layout, time);
    return;
  }
  if (!numbers_) numbers_ = std::make_unique<store::NumberCache>();
  auto formatted = std::make_unique<store::FormattedBatch>();
  formatted->batch.assign(b, layout, time);
  formatted->numbers.format(formatted->batch, *numbers_);
  pending_.emplace_back(std::move(formatted));
  ++formatted_here_;
}

void Recorder::hand_over() {
  if (pending_.empty()) return;
  size_t queued;
  if (options_.wait_for_room) {
    // The writer behind: format more here; the writer waiting: fewer.
    bool waited = false;
    queued = sink_.write_batch_waiting(pending_, &waited);
    const bool writer_waited = sink_.writer_waited();
    if (waited) {
      format_share_ = std::min(format_share_ + 1, kShareTurns);
    } else if (writer_waited && format_share_ != 0) {
      --format_share_;
    }
  } else {
    queued = sink_.write_batch(pending_);
  }
  for (size_t at : own_records_)
    if (at >= queued) ++own_drops_;
  own_records_.clear();
}

uint64_t Recorder::dropped() const {
  const size_t all = sink_.dropped();
  return (all > own_drops_ ? all - own_drops_ : 0) + refused_;
}

Recorder::Finished Recorder::finish_parts(const FinishInfo& info) {
  if (finished_) return {core::ok(), core::ok()};
  finished_ = true;
  hand_over();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kEndGrace;
  sink_.close(deadline);
  sink_.wait_written();
  double duration = info.elapsed_secs;
  core::FinishReason reason = info.reason;
  // A training command that failed by itself (not stopped by a signal the
  // recorder received too) failed its run.
  if (info.exit_status && *info.exit_status != 0 && !info.signal) reason = core::FinishReason::Failed;
  uint64_t client_dropped = 0;
  if (finish_) {
    reason = finish_->reason;
    if (reason == core::FinishReason::Completed && info.stopped_before_end) reason = core::FinishReason::Interrupted;
    // The stream's own measure of its run, when it is a number a reader can
    // take back (a non-finite value would be written as null).
    if (std::isfinite(finish_->duration_secs)) duration = finish_->duration_secs;
    client_dropped = finish_->client_dropped.value_or(0);
  }
  if (options_.resumed) duration += options_.resumed->duration_secs;
  // The distinct steps of the one history, the earlier attempts' included.
  const uint64_t steps = info.steps.value_or(steps_.count());
  // The summary as the losses stand: a run's end that the writer is still
  // trying to write counts as lost until it is written.
  auto summary_now = [&] {
    const uint64_t pending = sink_.end_pending() ? 1 : 0;
    const store::Losses sink = sink_.losses();
    // Lost before the recorder saw them, or refused: events of the stream,
    // and lines events.jsonl lacks.
    const uint64_t before = info.lost_upstream + client_dropped + refused_;
    const uint64_t own = sink.records + pending > own_drops_ ? sink.records + pending - own_drops_ : 0;
    store::Summary summary{meta_.run_id, meta_.project, duration, reason, steps, own + before};
    summary.dropped_rows = sink.rows;
    summary.dropped_events = sink.events + pending + before;
    if (options_.resumed) {
      const store::ResumedRun& earlier = *options_.resumed;
      summary.dropped += earlier.dropped;
      summary.dropped_rows = earlier.dropped_rows ? std::optional(*summary.dropped_rows + *earlier.dropped_rows)
                                                  : std::nullopt;
      summary.dropped_events = earlier.dropped_events
                                   ? std::optional(*summary.dropped_events + *earlier.dropped_events)
                                   : std::nullopt;
    }
    if (info.signal) {
      const char* abbrev = sigabbrev_np(*info.signal);
      summary.ending.emplace_back("signal", abbrev ? "SIG" + std::string(abbrev) : std::to_string(*info.signal));
    }
    if (info.exit_status) summary.ending.emplace_back("exit_status", static_cast<int64_t>(*info.exit_status));
    summary.ending.emplace_back("host", store::host_name());
    if (options_.resumed) summary.ending.emplace_back("restarts", options_.resumed->restarts + 1);
    if (media_.any()) summary.media = media_.to_json();
    return summary.to_json();
  };
  // Written as soon as it can be, and tried again with the writer's
  // back-off until the deadline (once at least); `said` is what it says.
  std::optional<core::JsonValue> said;
  bool warned = false;
  auto write_summary = [&] {
    store::RetryPause pause;
    for (;;) {
      core::JsonValue doc = summary_now();
      core::Status st = store::write_json(run_dir_, store::kSummaryFile, doc);
      if (st) said = std::move(doc);
      const Clock::time_point now = Clock::now();
      if (st || now >= deadline) return st;
      if (!warned) {
        warned = true;
        core::warn(st.error().to_string() + "; the run's summary cannot be written yet, trying again for up to " +
                   std::to_string(kEndGrace.count()) + " s");
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause.next(), deadline - now));
    }
  };
  core::Status summarised = write_summary();
  core::Status written = sink_.finish();
  // The writer's last word on the run's end, when the summary was written
  // before it, or not yet.
  if (!said || !(*said == summary_now())) summarised = write_summary();
  // A disk with no room left for the summary: the heartbeat, which a
  // finished run no longer needs, gives up its room (once the writer is
  // done, so that the summary has it).
  const int err = summarised ? 0 : summarised.error().os_error();
  std::error_code ec;
  if ((err == ENOSPC || err == EDQUOT) && std::filesystem::remove(run_dir_ / store::kHeartbeatFile, ec))
    summarised = store::write_json(run_dir_, store::kSummaryFile, summary_now());
  return {std::move(written), std::move(summarised)};
}

const std::string* Recorder::name_of(core::MetricId id) {
  if (id.value < named_.size() && named_[id.value]) return &names_[id.value];
  if (!options_.fallback_name) return nullptr;
  std::optional<std::string> name = options_.fallback_name(id);
  if (!name) return nullptr;
  // Kept as if announced (without a detector): names never change behind
  // an id, and the addresses of the names held so far stay.
  core::MetricsRegistered reg{{{id, std::move(*name)}}};
  learn_names(reg, /*announced=*/false);
  return &names_[id.value];
}

void Recorder::learn_names(const core::MetricsRegistered& reg, bool announced) {
  ++names_version_;  // names may change or move
  for (const auto& [id, name] : reg.names) {
    if (id.value >= names_.size()) {
      names_.resize(id.value + 1);
      named_.resize(id.value + 1, false);
    }
    names_[id.value] = name;
    named_[id.value] = true;
    if (!announced || !options_.watch_announced) continue;
    // One detector per announced metric, in announcement order, labelled
    // as the in-process engine labels its configured metrics.
    if (id.value >= announced_detector_.size()) announced_detector_.resize(id.value + 1, kNoDetector);
    if (announced_detector_[id.value] == kNoDetector) {
      announced_detector_[id.value] = static_cast<uint32_t>(detectors_.size());
      add_detector(name, id);
    }
  }
}

// Runs the detectors that watch a metric of the event, in creation order,
// each on its metric's sample (of a batch, the metric's first value); the
// others would find no sample and change nothing.
void Recorder::run_detectors(const core::Event& event) {
  if (detectors_.empty()) return;
  if (const auto* m = event.get_if<core::Metric>()) {
    for (size_t d = 0; d < detectors_.size(); ++d)
      if (detector_ids_[d] == m->id && detector_on_[d]) detectors_[d].detect_sample(m->value, m->step, alerts_);
    return;
  }
  const auto* b = event.get_if<core::MetricsBatch>();
  if (!b) return;
  // The batch's plan is current (handle made it so).
  const std::vector<BatchShapes::Feed>& feeds = shapes_.feeds(*b, detector_ids_, detector_on_);
  // Two at a time (each detector has one feed at most).
  size_t f = 0;
  for (; f + 1 < feeds.size(); f += 2)
    AnomalyDetector::detect_pair(detectors_[feeds[f].detector], b->values[feeds[f].at].second,
                                 detectors_[feeds[f + 1].detector], b->values[feeds[f + 1].at].second, b->step,
                                 alerts_);
  if (f < feeds.size()) detectors_[feeds[f].detector].detect_sample(b->values[feeds[f].at].second, b->step, alerts_);
}

// Takes the client's run id and start time (a continued run keeps its
// own); project and mode stay.
void Recorder::adopt_client_start(const core::RunMeta& client) {
  const bool resumed = options_.resumed.has_value();
  if (!resumed) meta_.run_id = client.run_id;
  if (options_.adopt_client_project && store::validate_project_name(client.project)) meta_.project = client.project;
  // The client's context for its run: its name, tags and notes for the
  // listings, its own detector settings.
  meta_.name = client.name;
  meta_.tags = client.tags;
  meta_.notes = client.notes;
  if (client.alerts) apply_client_alerts(*client.alerts);
  // A start time a reader cannot take back (null) keeps the recorder's.
  if (!resumed && std::isfinite(client.start_time_secs)) meta_.start_time_secs = client.start_time_secs;
  keep_meta_error(store::write_json(run_dir_, store::kRunMetaFile, meta_.to_json()));
  config_ = client.config;
  keep_meta_error(store::write_json(run_dir_, store::kConfigFile, config_));
}

void Recorder::keep_meta_error(core::Status st) {
  if (!st && !meta_error_) meta_error_ = st.error();
}

}  // namespace zilk::engine
