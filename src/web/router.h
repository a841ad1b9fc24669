// Requests, responses and the route tables of both dashboards.
//
// The router never sees a protocol: HTTP/1.1 and HTTP/2 sessions turn their
// requests into a Request, call the router and write the Response. The one
// route that is not a document, /ws, answers with `websocket` set, and the
// HTTP/1.1 session hands the connection to the live socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "web/baseline.h"
#include "web/project.h"
#include "web/state.h"

namespace zilk::web {

struct Request {
  std::string_view method;
  std::string_view target;  // path, then '?' and the query if any
  std::optional<std::string_view> authorization;  // the first Authorization header
  std::string_view host;  // Host (or :authority, or an absolute target's authority); empty: none
  std::optional<std::string_view> accept;         // the first Accept header

  std::string_view path() const { return target.substr(0, target.find('?')); }
  std::string_view query() const {
    const auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  }
};

struct Response {
  int status = 200;
  std::string_view content_type;  // empty: no Content-Type header
  std::string_view body;          // points into `keep` or into a constant
  std::shared_ptr<const void> keep;
  std::string_view www_authenticate;  // empty: no WWW-Authenticate header
  std::string_view allow;             // empty: no Allow header (a 405 names the methods)
  std::string_view retry_after;       // empty: no Retry-After header (seconds)
  bool websocket = false;  // the request asks for the live socket
  bool nosniff = false;    // send X-Content-Type-Options: nosniff
  // Set: the answer is a large document, built by this call on a builder
  // thread within the server's memory budget (budget.h) instead of on the
  // I/O thread; the other fields are then unused.
  std::function<Response()> build;

  static Response status_only(int status) {
    Response r;
    r.status = status;
    return r;
  }
  // Every route takes GET and HEAD only.
  static Response method_not_allowed() {
    Response r = status_only(405);
    r.allow = "GET, HEAD";
    return r;
  }
  static Response constant(std::string_view content_type, std::string_view body) {
    Response r;
    r.content_type = content_type;
    r.body = body;
    return r;
  }
  static Response deferred(std::function<Response()> build) {
    Response r;
    r.build = std::move(build);
    return r;
  }
  static Response owned(std::string_view content_type, std::shared_ptr<const std::string> body) {
    Response r;
    r.content_type = content_type;
    r.body = *body;
    r.keep = std::move(body);
    return r;
  }
};

using Router = std::function<Response(const Request&)>;

inline constexpr std::string_view kHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kText = "text/plain; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";

// Live dashboard: / (page), /healthz, /baseline, /ws, and with a state
// /history?id=ID&from=STEP&to=STEP&points=N (feed.h's history_json; 404
// for an unknown metric, 400 naming the parameter that does not parse).
Router app_with_baseline(std::shared_ptr<const Baseline> baseline, SharedState state = nullptr);
Router app();

// The value of `name` in a query string (no percent-decoding: for plain
// numbers and names the pages write themselves), or nullopt.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name);
// The value of `name`, percent-decoded ('+' is a space), or nullopt.
std::optional<std::string> query_text(std::string_view query, std::string_view name);
// A whole-number parameter: `fallback` when absent; the error text, which
// names the parameter, when its value is not a plain decimal (digits only,
// percent-decoded) that fits in 64 bits, or is above `max`.
core::Result<uint64_t, std::string> query_number(std::string_view query, std::string_view name, uint64_t fallback,
                                                 uint64_t max = UINT64_MAX);
// A 400 answer whose text says what is wrong with the request.
Response bad_request(std::string text);
// Project dashboard: / (page), /healthz, /project (ProjectStore::document;
// with ?metric=M&points=N[&offset=O&limit=L] its metric_document), /generation
// ({"generation":G,"reading":{"read":R,"runs":N}|null}, the store asked to
// look at the log directory again when due; "reading" is
// ProjectStore::progress while the first look goes on)
// and /series?run=R&metric=M&from=A&to=B&points=N (series_json).
Router app_project(std::shared_ptr<ProjectStore> project);

}  // namespace zilk::web
