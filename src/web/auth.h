// Bearer-token access control with two roles, layered around a router.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/router.h"

namespace zilk::web {

enum class Role { Viewer = 0, Admin = 1 };

// Access and transport settings of one server. Tokens are never empty here
// (the command treats an empty value as none); the TLS paths come as a pair.
struct WebSecurity {
  std::optional<std::string> auth_token;    // admin
  std::optional<std::string> viewer_token;  // read-only
  std::optional<std::filesystem::path> tls_cert, tls_key;
  std::vector<std::string> allowed_hosts;  // names a request's Host may carry (--allowed-host)
  // Reverse proxies (IP literals, --trusted-proxy) whose X-Forwarded-Proto
  // is believed, besides loopback addresses, which always are.
  std::vector<std::string> trusted_proxies;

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

// The token a request presents: a well-formed Authorization header of the
// Bearer scheme (the word in any case) first, else the first `token` pair of
// the query string.
std::optional<std::string> presented_token(const Request& req);
// Equal length and equal bytes, looking at every byte whatever it finds.
bool constant_time_equal(std::string_view a, std::string_view b);
// /healthz passes; no or unknown token 401 (with a Bearer challenge and a
// page saying how to pass a token); a role below `required` 403.
Response require_role(const AuthState& auth, const Request& req, const Router& next);

// True when every byte of `token` is printable ASCII (0x20-0x7E), so that
// an Authorization header can carry it as well as the query string.
bool token_is_printable_ascii(std::string_view token);

// The names this server answers to, besides IP literals and `localhost`:
// the machine's names and the ones the command line allows. Names may be
// added while the server runs (a slow name lookup), so it locks.
class HostNames {
 public:
  // Lower-cased, without a final dot; empty names are ignored.
  void add(std::string_view name);
  bool contains(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// Whether a Host value (name or IP literal, then an optional port) names
// this server. An empty value (HTTP/1.0, or HTTP/2 without :authority)
// passes: browsers always send one, so nothing can rebind without it.
bool host_allowed(std::string_view host, const HostNames& names);

// Whether a live socket's Origin is a page of this dashboard's own: its
// scheme is `scheme` (the server's, or the one a trusted reverse proxy
// announces), and its host is the Host the request names, at the same port
// when the Host carries one (a proxy may pass the name alone), or one of
// `allowed` (--allowed-host: names the operator gave), at any port. Names
// compare in any case, without a final dot; "null" and anything that is
// not scheme://host[:port] is refused.
bool origin_allowed(std::string_view origin, std::string_view host, std::string_view scheme,
                    const HostNames& allowed);

// The scheme a reverse proxy announces in X-Forwarded-Proto ("http" or
// "https", the first of a list, in any case), or nullopt for none or any
// other value.
std::optional<std::string_view> forwarded_scheme(std::string_view x_forwarded_proto);

// A page of another site may reach a loopback server through a DNS name it
// controls (DNS rebinding): unknown Host values get 421, except /healthz.
Response require_known_host(const HostNames& names, const Request& req, const Router& next);

}  // namespace zilk::web
