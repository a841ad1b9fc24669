#include "web/router.h"

#include <charconv>

#include "core/json_writer.h"

#include "web/feed.h"
#include "web/pages.h"

namespace zilk::web {
namespace {

// GET only; any other method on a known path is 405, an unknown path 404.
Response route_get(const Request& req, const std::function<std::optional<Response>(std::string_view)>& table) {
  auto res = table(req.path());
  if (!res) return Response::status_only(404);
  if (req.method != "GET" && req.method != "HEAD") return Response::status_only(405);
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

std::optional<Response> history(const Request& req, const SharedState& state) {
  const auto q = req.query();
  const auto id = query_number(q, "id");
  const uint64_t from = query_number(q, "from").value_or(0);
  const uint64_t to = query_number(q, "to").value_or(UINT64_MAX);
  const uint64_t points = query_number(q, "points").value_or(0);
  if (!id || *id > UINT16_MAX || points > kMaxHistoryBuckets) return Response::status_only(400);
  auto doc = history_json(*state, static_cast<uint16_t>(*id), from, to, points);
  if (!doc) return Response::status_only(404);
  return Response::owned(kJson, std::move(doc));
}

}  // namespace

std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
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

std::optional<uint64_t> query_number(std::string_view query, std::string_view name) {
  const auto text = query_value(query, name);
  if (!text || text->empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

Router app_with_baseline(std::shared_ptr<const Baseline> baseline, SharedState state) {
  return [baseline = std::move(baseline), state = std::move(state)](const Request& req) {
    return route_get(req, [&](std::string_view path) -> std::optional<Response> {
      if (path == "/") return Response::constant(kHtml, live_page());
      if (path == "/healthz") return healthz();
      if (path == "/baseline")
        return Response::owned(kJson, std::make_shared<const std::string>(baseline_json(*baseline)));
      if (path == "/history" && state) return history(req, state);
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
  return [project = std::move(project)](const Request& req) {
    return route_get(req, [&](std::string_view path) -> std::optional<Response> {
      if (path == "/") return Response::constant(kHtml, project_page());
      if (path == "/healthz") return healthz();
      const auto q = req.query();
      if (path == "/project") {
        project->refresh_if_stale();
        const auto metric = query_text(q, "metric");
        if (!metric) return Response::owned(kJson, project->document());
        const uint64_t points = query_number(q, "points").value_or(kProjectBuckets);
        if (points == 0 || points > kMaxPageBuckets) return Response::status_only(400);
        const uint64_t offset = query_number(q, "offset").value_or(0);
        const uint64_t limit = query_number(q, "limit").value_or(UINT64_MAX);
        if (limit == 0) return Response::status_only(400);
        return Response::owned(kJson, project->metric_document(*metric, points, offset, limit));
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
        const auto run = query_text(q, "run"), metric = query_text(q, "metric");
        const uint64_t points = query_number(q, "points").value_or(0);
        if (!run || !metric || points > kMaxHistoryBuckets) return Response::status_only(400);
        auto doc = project->series_json(*run, *metric, query_number(q, "from").value_or(0),
                                        query_number(q, "to").value_or(UINT64_MAX), points);
        if (!doc) return Response::status_only(404);
        return Response::owned(kJson, std::move(doc));
      }
      return std::nullopt;
    });
  };
}

}  // namespace zilk::web
