// Bearer-token access control with two roles, layered around a router.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/router.h"

namespace zilk::web {

enum class Role { Viewer = 0, Admin = 1 };

// Access and transport settings of one server. Tokens are never empty here
// (the command treats an empty value as none); the TLS paths come as a pair.
struct WebSecurity {
  std::optional<std::string> auth_token;    // admin
  std::optional<std::string> viewer_token;  // read-only
  std::optional<std::filesystem::path> tls_cert, tls_key;

  bool has_tokens() const { return auth_token.has_value() || viewer_token.has_value(); }
  bool has_tls() const { return tls_cert.has_value() && tls_key.has_value(); }
  // The router unchanged without tokens; otherwise every route (and the
  // not-found fallback) behind require_role with `required`.
  Router apply(Router router, Role required) const;
};

struct AuthState {
  std::shared_ptr<const std::string> admin_token, viewer_token;  // null: not set
  Role required = Role::Viewer;
};

// The token a request presents: a well-formed "Bearer " Authorization
// header first, else the first `token` pair of the query string.
std::optional<std::string> presented_token(const Request& req);
// Equal length and equal bytes, looking at every byte whatever it finds.
bool constant_time_equal(std::string_view a, std::string_view b);
// /healthz passes; no or unknown token 401; a role below `required` 403.
Response require_role(const AuthState& auth, const Request& req, const Router& next);

}  // namespace zilk::web
