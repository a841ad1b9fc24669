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
  std::optional<std::string> auth_token, viewer_token;  // on the command line (readable by every user)
  std::optional<std::filesystem::path> auth_token_file, viewer_token_file;
  std::optional<std::filesystem::path> tls_cert, tls_key;
  std::vector<std::string> allowed_hosts;  // --allowed-host, repeatable
  std::vector<std::string> trusted_proxies;  // --trusted-proxy, repeatable (IP literals)
  bool metrics_only = false;  // with --project: /metrics and /healthz only
};

// One role's token from where it was given: the flag's value (`flag`
// names it, e.g. "--auth-token"), else the file's first line (`file`, named
// "<flag>-file"; one line ending is dropped), else the environment
// variable `env_name`; none when none of them is given. A source that is
// given but empty is an error, not "no token": a token that failed to
// arrive ("$(cat missing-file)") must not open the dashboard to everyone.
// So is a token with a byte outside printable ASCII, which an
// Authorization header could not carry. Errors name the source.
core::Result<std::optional<std::string>> resolve_token(const std::optional<std::string>& flag,
                                                       const std::optional<std::filesystem::path>& file,
                                                       const char* flag_name, const char* env_name);

// Serves until the process is terminated; returns only on failure.
CmdStatus cmd_web(const WebOptions& opts);

}  // namespace zilk::cli
