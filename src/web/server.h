// Serving the dashboards: one listener (HTTP/1.1, HTTP/2 and the live
// WebSocket, plain or TLS) on an async runtime with worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/types.h"
#include "web/auth.h"
#include "web/baseline.h"
#include "web/project.h"
#include "web/metrics.h"
#include "web/router.h"
#include "web/state.h"

namespace zilk::web {

// An IP literal and a port, as the command line gives them.
struct SocketAddress {
  std::string host;  // IPv4 or IPv6 literal
  uint16_t port = 8787;

  // a.b.c.d:port, or [v6]:port for IPv6.
  std::string to_string() const;
  // 127.0.0.0/8, or exactly ::1.
  bool is_loopback() const;
};

// What serving ends with: the error's display text.
using ServeResult = core::Result<void, std::string>;

// Protects `router` with `security` and `required`, and with the check of
// the Host a request names; binds `address` and serves until the process
// ends. `live` (may be null) feeds the /ws route. `ready` (may be empty)
// runs once the TLS files have loaded and the address listens, before the
// first connection is served.
// Returns only on failure: unreadable or unusable TLS files, bind errors.
ServeResult serve_router(Router router, const SocketAddress& address, const WebSecurity& security, Role required,
                         SharedState live = nullptr, const std::function<void()>& ready = {});

// The live dashboard of one event stream, with or without a baseline, and
// /metrics of that run (named by `run`); `backlog` is what the source read
// before it started sending. A run directory's dashboard answers zooms finer
// than the history it holds from the run's metrics file.
ServeResult serve_with_labels(core::Receiver<core::Event> events, const LabelList& labels,
                              const SocketAddress& address, const WebSecurity& security,
                              core::Backlog backlog = {}, LiveRunInfo run = {},
                              const std::function<void()>& ready = {});
ServeResult serve_with_baseline(core::Receiver<core::Event> events, const LabelList& labels, Baseline baseline,
                                const SocketAddress& address, const WebSecurity& security,
                                core::Backlog backlog = {}, LiveRunInfo run = {},
                                const std::function<void()>& ready = {});
// The project dashboard; needs the admin role when tokens are set. With a
// log directory, also /metrics of its current runs (viewer role).
ServeResult serve_project(std::shared_ptr<ProjectStore> project, const SocketAddress& address,
                          const WebSecurity& security,
                          const std::optional<std::filesystem::path>& metrics_log_dir = std::nullopt,
                          const std::function<void()>& ready = {});
// Only /metrics of the current runs under `log_dir`, and /healthz.
ServeResult serve_metrics_only(const std::filesystem::path& log_dir, const SocketAddress& address,
                               const WebSecurity& security, const std::function<void()>& ready = {});

}  // namespace zilk::web
