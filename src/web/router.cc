#include "web/router.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include "core/json_writer.h"
#include "core/utf8.h"

#include "web/feed.h"
#include "web/pages.h"

namespace zilk::web {
namespace {

// GET only; any other method on a known path is 405, an unknown path 404.
Response route_get(const Request& req, const std::function<std::optional<Response>(std::string_view)>& table) {
  auto res = table(req.path());
  if (!res) return Response::status_only(404);
  if (req.method != "GET" && req.method != "HEAD") return Response::method_not_allowed();
  return std::move(*res);
}

std::optional<Response> healthz() { return Response::constant(kText, "ok"); }

// Samples a history answer may carry at most, thinned or not.
constexpr uint64_t kMaxHistoryBuckets = 1 << 20;
// Columns a page may ask the project document to be thinned to.
constexpr uint64_t kMaxPageBuckets = 8192;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The documents being sent, by what was asked for: a request for the same
// thing while an answer to it is still held gets the same buffer, and the
// memory is held once. Nothing is kept once no answer holds it.
class SharedDocuments {
 public:
  template <class Build>
  std::shared_ptr<const std::string> get(const std::string& key, Build build) {
    {
      std::lock_guard lock(mu_);
      if (const auto it = docs_.find(key); it != docs_.end())
        if (auto doc = it->second.lock()) return doc;
    }
    std::shared_ptr<const std::string> doc = build();
    if (!doc) return doc;
    std::lock_guard lock(mu_);
    if (docs_.size() >= 256)
      for (auto it = docs_.begin(); it != docs_.end();) it = it->second.expired() ? docs_.erase(it) : std::next(it);
    docs_[key] = doc;
    return doc;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<const std::string>> docs_;
};

std::string key_of(std::initializer_list<uint64_t> numbers, std::string_view text = {}) {
  std::string key(text);
  for (const uint64_t n : numbers) key += '\n' + std::to_string(n);
  return key;
}

std::optional<Response> history(const Request& req, const SharedState& state,
                                const std::shared_ptr<SharedDocuments>& shared) {
  const auto q = req.query();
  if (!query_value(q, "id")) return bad_request("id: missing (the metric's id)");
  const auto id = query_number(q, "id", 0, UINT16_MAX);
  const auto from = query_number(q, "from", 0);
  const auto to = query_number(q, "to", UINT64_MAX);
  const auto points = query_number(q, "points", 0, kMaxHistoryBuckets);
  for (const auto* p : {&id, &from, &to, &points})
    if (!*p) return bad_request(p->error());
  return Response::deferred([state, shared, id = *id, from = *from, to = *to, points = *points] {
    uint64_t version = 0;
    {
      std::lock_guard lock(state->mu);
      version = state->version;
    }
    auto doc = shared->get(key_of({id, from, to, points, version}, "history"), [&] {
      return history_json(*state, static_cast<uint16_t>(id), from, to, points);
    });
    if (!doc) return Response::status_only(404);
    return Response::owned(kJson, std::move(doc));
  });
}

}  // namespace

std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  // One pair is looked at per round, so the first of several equal names wins. A name without '='
  // gives an empty value, which is not nullopt: in "a&b=2", a is empty and c is absent.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> query_text(std::string_view query, std::string_view name) {
  const auto raw = query_value(query, name);
  if (!raw) return std::nullopt;
  std::string out;
  out.reserve(raw->size());
  for (size_t i = 0; i < raw->size(); ++i) {
    // Only a '%' followed by two hex digits is decoded: "%2F" becomes 2 * 16 + 15 = 47, a slash,
    // while "%zz" or a trailing "%4" is copied unchanged.
    const char c = (*raw)[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < raw->size() && hex_digit((*raw)[i + 1]) >= 0 && hex_digit((*raw)[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit((*raw)[i + 1]) * 16 + hex_digit((*raw)[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

core::Result<uint64_t, std::string> query_number(std::string_view query, std::string_view name, uint64_t fallback,
                                                 uint64_t max) {
  const auto text = query_text(query, name);
  if (!text) return fallback;
  const std::string shown = std::string(name) + ": ";
  uint64_t v = 0;
  const char* end = text->data() + text->size();
  const bool digits = !text->empty() && std::all_of(text->begin(), text->end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!digits) return shown + "\"" + core::to_valid_utf8(text->substr(0, 40)) + "\" is not a whole number";
  const auto [stop, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || stop != end || v > max)
    return shown + text->substr(0, 40) + " is out of range (at most " + std::to_string(max) + ")";
  return v;
}

Response bad_request(std::string text) {
  text += '\n';
  Response r = Response::owned(kText, std::make_shared<const std::string>(std::move(text)));
  r.status = 400;
  return r;
}

Router app_with_baseline(std::shared_ptr<const Baseline> baseline, SharedState state) {
  auto shared = std::make_shared<SharedDocuments>();
  return [baseline = std::move(baseline), state = std::move(state), shared](const Request& req) {
    return route_get(req, [&](std::string_view path) -> std::optional<Response> {
      if (path == "/") return Response::constant(kHtml, live_page());
      if (path == "/healthz") return healthz();
      if (path == "/baseline")
        return Response::deferred([baseline, shared] {
          return Response::owned(
              kJson, shared->get("baseline", [&] { return std::make_shared<const std::string>(baseline_json(*baseline)); }));
        });
      if (path == "/history" && state) return history(req, state, shared);
      if (path == "/ws") {
        Response r;
        r.websocket = true;
        return r;
      }
      return std::nullopt;
    });
  };
}

Router app() { return app_with_baseline(std::make_shared<const Baseline>()); }

Router app_project(std::shared_ptr<ProjectStore> project) {
  auto shared = std::make_shared<SharedDocuments>();
  return [project = std::move(project), shared](const Request& req) {
    return route_get(req, [&](std::string_view path) -> std::optional<Response> {
      if (path == "/") return Response::constant(kHtml, project_page());
      if (path == "/healthz") return healthz();
      const auto q = req.query();
      if (path == "/project") {
        auto metric = query_text(q, "metric");
        const auto points = query_number(q, "points", kProjectBuckets, kMaxPageBuckets);
        const auto offset = query_number(q, "offset", 0);
        const auto limit = query_number(q, "limit", UINT64_MAX);
        for (const auto* p : {&points, &offset, &limit})
          if (!*p) return bad_request(p->error());
        if (metric && *points == 0)
          return bad_request("points: 0 is out of range (1 to " + std::to_string(kMaxPageBuckets) + ")");
        if (metric && *limit == 0) return bad_request("limit: 0 is out of range (at least 1)");
        return Response::deferred([project, metric = std::move(metric), points = metric ? *points : 0,
                                   offset = *offset, limit = *limit] {
          project->refresh_if_stale();
          if (!metric) return Response::owned(kJson, project->document());
          return Response::owned(kJson, project->metric_document(*metric, points, offset, limit));
        });
      }
      if (path == "/generation") {
        project->refresh_if_stale();
        auto doc = std::make_shared<std::string>();
        const ProjectStore::Progress progress = project->progress();
        core::JsonWriter w(*doc);
        w.begin_object().key("generation").uint(project->generation()).key("reading");
        if (progress.done) w.null();
        else w.begin_object().key("read").uint(progress.read).key("runs").uint(progress.runs).end_object();
        w.end_object();
        return Response::owned(kJson, std::move(doc));
      }
      if (path == "/series") {
        auto run = query_text(q, "run"), metric = query_text(q, "metric");
        if (!run) return bad_request("run: missing (the run's name)");
        if (!metric) return bad_request("metric: missing (the metric's name)");
        const auto from = query_number(q, "from", 0);
        const auto to = query_number(q, "to", UINT64_MAX);
        const auto points = query_number(q, "points", 0, kMaxHistoryBuckets);
        for (const auto* p : {&from, &to, &points})
          if (!*p) return bad_request(p->error());
        return Response::deferred([project, shared, run = std::move(*run), metric = std::move(*metric), from = *from,
                                   to = *to, points = *points] {
          const std::string key =
              key_of({from, to, points, project->generation()},
                     "series " + std::to_string(run.size()) + ':' + run + std::to_string(metric.size()) + ':' + metric);
          auto doc = shared->get(key, [&] { return project->series_json(run, metric, from, to, points); });
          if (!doc) return Response::status_only(404);
          return Response::owned(kJson, std::move(doc));
        });
      }
      return std::nullopt;
    });
  };
}

}  // namespace zilk::web
