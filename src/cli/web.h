// `zilk web`: the browser dashboards (live run or, with --project, every run
// of a log directory).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"

namespace zilk::cli {

struct WebOptions {
  std::optional<std::filesystem::path> run_dir, socket;
  uint16_t port = 8787;
  std::string host = "127.0.0.1";
  std::optional<std::filesystem::path> compare, project;
  std::optional<std::string> auth_token, viewer_token;
  std::optional<std::filesystem::path> tls_cert, tls_key;
  std::vector<std::string> allowed_hosts;  // --allowed-host, repeatable
  bool metrics_only = false;  // with --project: /metrics and /healthz only
};

// The flag's value when present and not empty, else the environment
// variable's when set, valid UTF-8 and not empty, else none.
std::optional<std::string> resolve_token(const std::optional<std::string>& flag, const char* env_name);

// Serves until the process is terminated; returns only on failure.
CmdStatus cmd_web(const WebOptions& opts);

}  // namespace zilk::cli
