#include "web/router.h"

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

}  // namespace

Router app_with_baseline(std::shared_ptr<const Baseline> baseline) {
  return [baseline = std::move(baseline)](const Request& req) {
    return route_get(req, [&](std::string_view path) -> std::optional<Response> {
      if (path == "/") return Response::constant(kHtml, live_page());
      if (path == "/healthz") return healthz();
      if (path == "/baseline")
        return Response::owned(kJson, std::make_shared<const std::string>(baseline_json(*baseline)));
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

Router app_project(std::shared_ptr<const Project> project) {
  return [project = std::move(project)](const Request& req) {
    return route_get(req, [&](std::string_view path) -> std::optional<Response> {
      if (path == "/") return Response::constant(kHtml, project_page());
      if (path == "/healthz") return healthz();
      if (path == "/project")
        return Response::owned(kJson, std::make_shared<const std::string>(project_json(*project)));
      return std::nullopt;
    });
  };
}

}  // namespace zilk::web
