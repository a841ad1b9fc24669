#include "cli/web.h"

#include <cstdio>
#include <cstdlib>

#include "cli/live.h"
#include "core/utf8.h"
#include "store/runs.h"
#include "web/server.h"

namespace zilk::cli {

std::optional<std::string> resolve_token(const std::optional<std::string>& flag, const char* env_name) {
  if (flag && !flag->empty()) return flag;
  const char* env = std::getenv(env_name);
  if (env && *env && core::is_valid_utf8(env)) return std::string(env);
  return std::nullopt;
}

namespace {

// The run directory given as itself, "." or with a trailing slash, or as a
// file inside it.
std::filesystem::path run_dir_of(const std::filesystem::path& given) {
  std::error_code ec;
  auto p = std::filesystem::absolute(given, ec).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  if (std::filesystem::is_regular_file(p, ec)) p = p.parent_path();
  return p;
}

}  // namespace

CmdStatus cmd_web(const WebOptions& opts) {
  const web::SocketAddress address{opts.host, opts.port};
  web::WebSecurity security;
  security.auth_token = resolve_token(opts.auth_token, "ZILK_AUTH_TOKEN");
  security.viewer_token = resolve_token(opts.viewer_token, "ZILK_VIEWER_TOKEN");
  if (opts.tls_cert && opts.tls_key) {
    security.tls_cert = opts.tls_cert;
    security.tls_key = opts.tls_key;
  }
  const char* scheme = security.has_tls() ? "https" : "http";

  if (!address.is_loopback() && !security.has_tokens())
    std::fprintf(stderr,
                 "warning: serving on %s with no auth token — anyone who can reach this host can view the "
                 "dashboard. Set --auth-token or ZILK_AUTH_TOKEN.\n",
                 address.to_string().c_str());

  if (opts.project && opts.metrics_only) {
    std::error_code ec;
    std::filesystem::directory_iterator probe(*opts.project, ec);
    if (ec) return core::ZilkError::io(ec).with_path(*opts.project);
    std::fprintf(stderr, "zilk web (metrics) on %s://%s\n", scheme, address.to_string().c_str());
    web::ServeResult served = web::serve_metrics_only(*opts.project, address, security);
    if (!served) return core::ZilkError::message(served.error());
    return {};
  }

  if (opts.project) {
    if (security.viewer_token && !security.auth_token)
      std::fprintf(stderr,
                   "warning: the --project dashboard requires an admin token, but only a viewer token is set — "
                   "no one will be able to access it. Set --auth-token.\n");
    auto project = web::load_project(*opts.project);
    if (!project) return project.error();
    std::fprintf(stderr, "zilk web (project) on %s://%s\n", scheme, address.to_string().c_str());
    web::ServeResult served = web::serve_project(std::move(*project), address, security, *opts.project);
    if (!served) return core::ZilkError::message(served.error());
    return {};
  }

  core::Receiver<core::Event> events;
  web::LabelList labels;
  web::LiveRunInfo run;
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread source_thread;
  if (opts.run_dir) {
    auto tailer = spawn_run_dir_tailer(*opts.run_dir);
    if (!tailer) {
      const core::ZilkError& e = tailer.error();
      return e.kind() == core::ZilkError::Kind::Io ? core::ZilkError::message(e.detail()) : e;
    }
    events = std::move(tailer->events);
    labels = std::move(tailer->labels);
    stop = std::move(tailer->stop);
    source_thread = std::move(tailer->thread);
    run.run_dir = run_dir_of(*opts.run_dir);
    run.run = run.run_dir->filename().string();
  } else if (opts.socket) {
    auto reader = spawn_socket_reader(*opts.socket);
    if (!reader) return reader.error();
    events = std::move(*reader);
    run.run = opts.socket->filename().string();
  } else {
    return core::ZilkError::message("specify --run-dir or --socket");
  }
  // Ends the source when this command returns, whichever way.
  struct SourceGuard {
    std::shared_ptr<std::atomic<bool>>& stop;
    std::thread& thread;
    ~SourceGuard() {
      if (stop) stop->store(true);
      if (thread.joinable()) thread.join();
    }
  } guard{stop, source_thread};

  std::optional<web::Baseline> baseline;
  if (opts.compare) {
    auto loaded = store::load_baseline(*opts.compare);
    if (!loaded) return loaded.error();
    baseline.emplace(web::Baseline{std::move(*loaded)});
  }

  std::fprintf(stderr, "zilk web on %s://%s\n", scheme, address.to_string().c_str());
  web::ServeResult served = baseline ? web::serve_with_baseline(std::move(events), labels, std::move(*baseline),
                                                                 address, security, std::move(run))
                                     : web::serve_with_labels(std::move(events), labels, address, security,
                                                              std::move(run));
  if (!served) return core::ZilkError::message(served.error());
  return {};
}

}  // namespace zilk::cli
