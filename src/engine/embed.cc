// The embedding API of include/zilk/zilk.h: a facade over engine::Engine
// and RunHandle (engine/session.h) that keeps every internal type (the
// ring, the bus and its channels, the JSON tree, Boost) out of the public
// header. Public values are converted at the boundary; enumerations share
// their internal numbering.
#include "zilk/zilk.h"

#include <type_traits>

#include "core/decode.h"
#include "core/media.h"
#include "core/types.h"
#include "engine/session.h"
#include "store/meta.h"

namespace zilk {

namespace {

// Compares the numeric value of each listed pair at compile time. The conversions below are bare
// static_casts, so a renumbered enumerator on either side would otherwise turn silently into a
// different one. Only the listed pairs are checked, so a new enumerator needs its own pair in the
// lists below.
template <class Public, class Internal>
constexpr bool same_numbering(std::initializer_list<std::pair<Public, Internal>> pairs) {
  for (auto [p, i] : pairs)
    if (static_cast<std::underlying_type_t<Public>>(p) != static_cast<std::underlying_type_t<Internal>>(i))
      return false;
  return true;
}
// Phase crosses the boundary both ways, outwards in public_phase and inwards in Run::set_phase,
// and both rest on this check.
static_assert(same_numbering<Phase, core::Phase>({{Phase::Train, core::Phase::Train},
                                                  {Phase::Eval, core::Phase::Eval},
                                                  {Phase::Test, core::Phase::Test},
                                                  {Phase::Checkpoint, core::Phase::Checkpoint},
                                                  {Phase::Warmup, core::Phase::Warmup}}));
static_assert(same_numbering<Severity, core::Severity>({{Severity::Info, core::Severity::Info},
                                                        {Severity::Warning, core::Severity::Warning},
                                                        {Severity::Critical, core::Severity::Critical}}));
static_assert(same_numbering<FinishReason, core::FinishReason>(
    {{FinishReason::Completed, core::FinishReason::Completed},
     {FinishReason::Interrupted, core::FinishReason::Interrupted},
     {FinishReason::Failed, core::FinishReason::Failed}}));

// Mapped by name rather than cast, so the two Kind enumerations may be numbered differently.
// Message leaves the switch and shares the final return, which also catches a value outside the
// named kinds.
Error::Kind public_kind(core::ZilkError::Kind kind) {
  switch (kind) {
    case core::ZilkError::Kind::Io: return Error::Kind::Io;
    case core::ZilkError::Kind::Json: return Error::Kind::Json;
    case core::ZilkError::Kind::Protocol: return Error::Kind::Protocol;
    case core::ZilkError::Kind::Message: break;
  }
  return Error::Kind::Message;
}

Error public_error(const core::ZilkError& e) { return Error(public_kind(e.kind()), e.to_string(), e.os_error()); }

// A core::Status tests true on success, so the error is read only when there is one.
Status public_status(const core::Status& st) {
  if (st) return Status();
  return public_error(st.error());
}

Phase public_phase(core::Phase p) { return static_cast<Phase>(p); }

MetricId public_id(core::MetricId id) { return MetricId{id.value}; }

Event public_event(const core::Event& e) {
  Event out;
  out.json = core::to_json(e);
  if (const auto* m = e.get_if<core::Metric>()) {
    out.kind = Event::Kind::Metrics;
    out.step = m->step;
    out.epoch = m->epoch;
    out.phase = public_phase(m->phase);
    out.values.emplace_back(public_id(m->id), m->value);
  } else if (const auto* b = e.get_if<core::MetricsBatch>()) {
    out.kind = Event::Kind::Metrics;
    out.step = b->step;
    out.epoch = b->epoch;
    out.phase = public_phase(b->phase);
    out.values.reserve(b->values.size());
    for (const auto& [id, v] : b->values) out.values.emplace_back(public_id(id), v);
  } else if (const auto* p = e.get_if<core::PhaseChange>()) {
    out.kind = Event::Kind::PhaseChange;
    out.phase = public_phase(p->phase);
  } else if (const auto* c = e.get_if<core::Checkpoint>()) {
    out.kind = Event::Kind::Checkpoint;
    out.text = c->path;
    out.step = c->step;
  } else if (e.is<core::ConfigPatch>()) {
    out.kind = Event::Kind::ConfigPatch;
  } else if (const auto* a = e.get_if<core::Alert>()) {
    out.kind = Event::Kind::Alert;
    out.severity = static_cast<Severity>(a->alert.severity);
    out.text = a->alert.message;
    out.step = a->alert.step.value_or(0);
  } else if (e.is<core::RunStarted>()) {
    out.kind = Event::Kind::RunStarted;
  } else if (const auto* r = e.get_if<core::MetricsRegistered>()) {
    out.kind = Event::Kind::MetricsRegistered;
    out.names.reserve(r->names.size());
    for (const auto& [id, name] : r->names) out.names.emplace_back(public_id(id), name);
  } else if (const auto* f = e.get_if<core::RunFinished>()) {
    out.kind = Event::Kind::RunFinished;
    out.reason = static_cast<FinishReason>(f->reason);
    out.duration_secs = f->duration_secs;
  } else if (const auto* d = e.get_if<core::Distribution>()) {
    out.kind = Event::Kind::Distribution;
    out.text = d->name;
    out.step = d->step;
  } else if (const auto* t = e.get_if<core::Text>()) {
    out.kind = Event::Kind::Text;
    out.text = t->name;
    out.step = t->step;
  } else if (const auto* i = e.get_if<core::Image>()) {
    out.kind = Event::Kind::Image;
    out.text = i->name;
    out.step = i->step;
  } else if (const auto* resumed = e.get_if<core::RunResumed>()) {
    out.kind = Event::Kind::RunResumed;
    out.step = resumed->step;
  }
  return out;
}

// Everything about a configuration that can be refused before anything is
// created on disk.
Result<core::JsonValue> check_config(const RunConfig& config) {
  if (auto st = store::validate_project_name(config.project); !st) return public_error(st.error());
  const bool log_dir = !config.log_dir.empty();
  const bool run_dir = !config.run_dir.empty();
  // Equal flags mean both directories were given or neither was, and log_dir alone then tells
  // which: true and true gives "not both", false and false asks for one of them. Past this point
  // exactly one is set, which Run::start relies on.
  if (log_dir == run_dir)
    return Error(Error::Kind::Message, log_dir ? "give either log_dir or run_dir, not both"
                                               : "give log_dir (a new run directory under it) or run_dir");
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too. 0.0 is refused and 1.0 accepted; an unset alpha skips the test.
  if (config.ema_alpha && !(*config.ema_alpha > 0.0 && *config.ema_alpha <= 1.0))
    return Error(Error::Kind::Message,
                 "ema_alpha must be in (0.0, 1.0], got " + core::plain_number(*config.ema_alpha));
  auto doc = core::json_value_from_text(config.config_json);
  if (!doc) return Error(Error::Kind::Json, "config_json: " + doc.error().to_string());
  if (!doc->is_object()) return Error(Error::Kind::Message, "config_json must be a JSON object");
  // Hands the parsed tree back so that Run::start can pass it on without parsing the text again.
  return std::move(*doc);
}

}  // namespace

struct Subscription::Impl {
  core::Receiver<core::Event> rx;
};

// The special members are defined here, after Impl, because destroying a unique_ptr<Impl> needs
// the complete type. A moved-from Subscription holds a null impl_, so it may only be assigned to
// or destroyed.
Subscription::Subscription(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&&) noexcept = default;
Subscription::~Subscription() = default;

std::optional<Event> Subscription::next(std::chrono::milliseconds timeout) {
  core::Event e;
  // Any status but Value ends up as nullopt, so a timeout looks like every other reason for having
  // no event; closed() is there to ask separately.
  if (impl_->rx.recv_for(timeout, e) != core::RecvStatus::Value) return std::nullopt;
  return public_event(e);
}

std::optional<Event> Subscription::try_next() {
  std::optional<core::Event> e = impl_->rx.try_recv();
  if (!e) return std::nullopt;
  return public_event(*e);
}

bool Subscription::closed() const { return impl_->rx.closed(); }

struct Run::Impl {
  explicit Impl(engine::RunHandle h) : handle(std::move(h)) {}
  engine::RunHandle handle;
  // emit's conversion buffer, kept so that a steady stream allocates once.
  std::vector<std::pair<core::MetricId, double>> scratch;
};

Run::Run(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Run::Run(Run&&) noexcept = default;
Run& Run::operator=(Run&&) noexcept = default;
Run::~Run() = default;

Result<Run> Run::start(RunConfig config) {
  auto doc = check_config(config);
  if (!doc) return doc.error();
  std::filesystem::path dir = std::move(config.run_dir);
  if (dir.empty()) {
    auto made = store::create_run_dir(config.log_dir, config.project, store::wall_clock_secs(),
                                      store::slurm_array_task());
    if (!made) return public_error(made.error());
    dir = std::move(*made);
  }
  engine::RunConfig cfg(std::move(config.project), std::move(dir));
  cfg.metrics = std::move(config.metrics);
  cfg.config = std::move(*doc);
  cfg.ema_alpha = config.ema_alpha;
  cfg.total_steps = config.total_steps;
  cfg.anomaly_detection = config.anomaly_detection;
  cfg.throughput = config.throughput;
  cfg.media.max_count = config.media_max_count;
  cfg.media.max_bytes = config.media_max_bytes;
  auto handle = engine::Engine::start(std::move(cfg));
  if (!handle) return public_error(handle.error());
  return Run(std::make_unique<Impl>(std::move(*handle)));
}

MetricId Run::register_metric(std::string_view name) { return public_id(impl_->handle.register_metric(name)); }

bool Run::emit(Values values) {
  std::vector<std::pair<core::MetricId, double>>& s = impl_->scratch;
  // clear() keeps the capacity, so the buffer grows only when a call brings more values than any
  // before it. It is shared by all emit calls on this Run, so they must not overlap.
  s.clear();
  for (const auto& [id, v] : values) s.emplace_back(core::MetricId{id.value}, v);
  return impl_->handle.emit(s);
}

namespace {
// The step of media logged without one: the last emit's.
uint64_t media_step(const engine::RunHandle& h, std::optional<uint64_t> step) {
  return step ? *step : h.step() == 0 ? 0 : h.step() - 1;
}
}  // namespace

bool Run::log_histogram(std::string_view name, std::span<const double> values, std::optional<uint64_t> step,
                        size_t buckets) {
  return impl_->handle.record_media(
      core::bucket_values(std::string(name), media_step(impl_->handle, step), values, buckets));
}

bool Run::log_histogram(std::string_view name, std::span<const double> edges, std::span<const uint64_t> counts,
                        std::optional<uint64_t> step) {
  return impl_->handle.record_media(
      core::from_buckets(std::string(name), media_step(impl_->handle, step), edges, counts));
}

bool Run::log_text(std::string_view name, std::string_view text, std::optional<uint64_t> step) {
  return impl_->handle.record_media(
      core::Text{std::string(name), media_step(impl_->handle, step), std::string(text)});
}

bool Run::log_image(std::string_view name, std::string_view png_or_jpeg, std::optional<uint64_t> step) {
  core::Image image;
  image.name = std::string(name);
  image.step = media_step(impl_->handle, step);
  // One too large to be kept is not copied into the queue: its size alone
  // goes on, for the recorder to refuse and count it.
  image.size = png_or_jpeg.size();
  if (png_or_jpeg.size() <= core::kMaxImageBytes) image.data = std::string(png_or_jpeg);
  if (auto header = core::read_image_header(png_or_jpeg)) {
    image.width = header->width;
    image.height = header->height;
  }
  return impl_->handle.record_media(std::move(image));
}

void Run::set_epoch(uint32_t epoch) { impl_->handle.set_epoch(epoch); }
void Run::set_phase(Phase phase) { impl_->handle.set_phase(static_cast<core::Phase>(phase)); }
uint32_t Run::epoch() const { return impl_->handle.epoch(); }
Phase Run::phase() const { return public_phase(impl_->handle.phase()); }

Subscription Run::subscribe(size_t capacity) {
  // Impl is an aggregate without a constructor, so it is built with braces and then moved into the
  // allocated one.
  return Subscription(std::make_unique<Subscription::Impl>(Subscription::Impl{impl_->handle.subscribe(capacity)}));
}

Status Run::finish(FinishReason reason) {
  // The inward cast of the reason relies on the FinishReason check at the top.
  return public_status(impl_->handle.finish_with(static_cast<core::FinishReason>(reason)));
}

uint64_t Run::step() const { return impl_->handle.step(); }
uint64_t Run::dropped() const { return impl_->handle.dropped(); }
bool Run::finished() const { return impl_->handle.finished(); }
std::string Run::run_id() const { return impl_->handle.run_id().to_string(); }
// This and run_dir() hand out references obtained through the handle that impl_ owns, so they must
// not be kept beyond the life of the Run.
const std::string& Run::project() const { return impl_->handle.project(); }
const std::filesystem::path& Run::run_dir() const { return impl_->handle.run_dir(); }

}  // namespace zilk
