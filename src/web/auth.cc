#include "web/auth.h"

#include "core/utf8.h"

namespace zilk::web {
namespace {

bool visible_ascii(std::string_view s) {
  for (const unsigned char c : s)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return false;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: '+' is a space, "%XX" a byte,
// a '%' not followed by two hex digits stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The value of the first pair named `token` (after decoding), with invalid
// UTF-8 replaced.
std::optional<std::string> query_token(std::string_view query) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (core::to_valid_utf8(form_decode(name)) == "token") return core::to_valid_utf8(form_decode(value));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> presented_token(const Request& req) {
  constexpr std::string_view kScheme = "Bearer ";
  if (req.authorization && visible_ascii(*req.authorization) && req.authorization->starts_with(kScheme))
    return std::string(req.authorization->substr(kScheme.size()));
  return query_token(req.query());
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Response require_role(const AuthState& auth, const Request& req, const Router& next) {
  if (req.path() == "/healthz") return next(req);
  const auto token = presented_token(req);
  if (!token) return Response::status_only(401);
  std::optional<Role> granted;
  if (auth.admin_token && constant_time_equal(*auth.admin_token, *token))
    granted = Role::Admin;
  else if (auth.viewer_token && constant_time_equal(*auth.viewer_token, *token))
    granted = Role::Viewer;
  if (!granted) return Response::status_only(401);
  // Scrapers hold the viewer token on every dashboard.
  const Role needed = req.path() == "/metrics" ? Role::Viewer : auth.required;
  if (*granted < needed) return Response::status_only(403);
  return next(req);
}

Router WebSecurity::apply(Router router, Role required) const {
  if (!has_tokens()) return router;
  AuthState auth;
  if (auth_token) auth.admin_token = std::make_shared<const std::string>(*auth_token);
  if (viewer_token) auth.viewer_token = std::make_shared<const std::string>(*viewer_token);
  auth.required = required;
  return [auth = std::move(auth), next = std::move(router)](const Request& req) {
    return require_role(auth, req, next);
  };
}

}  // namespace zilk::web
