#include "web/auth.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "core/utf8.h"

namespace zilk::web {
namespace {

// An Authorization header with any other byte is passed over by presented_token as if it were
// absent, and the query string is tried instead.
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
      // "%41" becomes 4 * 16 + 1 = 65, the letter A. The length test before this keeps a cut-off
      // "%4" at the end as plain text.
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
    // Without an '&', amp is npos, so the pair is all that remains and the next line empties
    // query, which ends the loop.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The name is decoded before the comparison, so "%74oken=x" counts as a token too. A bare
    // "token" without '=' yields an empty string, which is a presented token and not the same as
    // nullopt.
    if (core::to_valid_utf8(form_decode(name)) == "token") return core::to_valid_utf8(form_decode(value));
  }
  return std::nullopt;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, and char may be signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// What a browser shows for a 401: how to bring a token.
constexpr std::string_view kTokenPage =
    "<!doctype html><meta charset=\"utf-8\"><title>zilk: access token required</title>\n"
    "<p>This dashboard needs an access token. Add <code>?token=YOUR_TOKEN</code> to the address, or send the "
    "header <code>Authorization: Bearer YOUR_TOKEN</code>.</p>\n";

Response unauthorized() {
  Response r = Response::constant(kHtml, kTokenPage);
  r.status = 401;
  r.www_authenticate = "Bearer";
  return r;
}

constexpr std::string_view kUnknownHost =
    "This server does not answer to that Host name. Use its IP address or localhost, or start zilk web with "
    "--allowed-host NAME for each name it is reached by.\n";

}  // namespace

std::optional<std::string> presented_token(const Request& req) {
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme includes its space, so "Bearer" alone does not match. A header of another scheme
  // falls through to the query string, but once the scheme matches, the header decides even when
  // nothing follows it.
  if (req.authorization && visible_ascii(*req.authorization) && req.authorization->size() >= kScheme.size() &&
      equal_ignoring_case(req.authorization->substr(0, kScheme.size()), kScheme))
    return std::string(req.authorization->substr(kScheme.size()));
  return query_token(req.query());
}

bool token_is_printable_ascii(std::string_view token) {
  return std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

void HostNames::add(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return;
  std::string n(name);
  // Folding the case before the search is what makes "Box" and "box" one entry.
  std::transform(n.begin(), n.end(), n.begin(), lower);
  std::lock_guard lock(mu_);
  if (std::find(names_.begin(), names_.end(), n) == names_.end()) names_.push_back(std::move(n));
}

bool HostNames::contains(std::string_view name) const {
  std::lock_guard lock(mu_);
  return std::any_of(names_.begin(), names_.end(), [&](const std::string& n) { return equal_ignoring_case(n, name); });
}

bool host_allowed(std::string_view host, const HostNames& names) {
  if (host.empty()) return true;
  std::string_view name, port;
  // IPv6 literals are taken apart first because their own colons would be mistaken for the port
  // separator. In "[::1]:8080" the literal is "::1" and the port "8080"; name stays empty, which
  // later marks this case.
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // inet_pton needs a terminated string, and a string_view into the header does not provide one.
    const std::string literal(host.substr(1, close - 1));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, literal.c_str(), buf) != 1) return false;
    const auto rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    const auto colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
    if (name.empty()) return false;
  }
  // An empty port passes, since all_of is true for no characters: "localhost:" is treated like
  // "localhost". Only digits are checked, not the range.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (name.empty()) return true;  // the IPv6 literal
  unsigned char buf[4];
  // An address literal needs no entry in the list: DNS rebinding works through a name, and no name
  // is looked up here.
  if (inet_pton(AF_INET, std::string(name).c_str(), buf) == 1) return true;
  // Mirrors HostNames::add, so "box." matches a stored "box". A lone "." becomes empty and matches
  // nothing, because add never stores an empty name.
  if (name.back() == '.') name.remove_suffix(1);
  return equal_ignoring_case(name, "localhost") || names.contains(name);
}

namespace {

// A host and port as an Origin or a Host header writes them: name or IP
// literal (IPv6 in brackets, kept with them), then ":port" if any.
struct Authority {
  std::string_view name;
  std::optional<uint32_t> port;
};

std::optional<Authority> split_authority(std::string_view text) {
  Authority a;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.name = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    a.name = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (a.name.empty()) return std::nullopt;
  if (a.name.back() == '.') a.name.remove_suffix(1);
  if (rest.empty()) return a;
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
  uint32_t port = 0;
  for (const char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  a.port = port;
  return a;
}

}  // namespace

bool origin_allowed(std::string_view origin, std::string_view host, std::string_view scheme,
                    const HostNames& allowed) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos || !equal_ignoring_case(origin.substr(0, sep), scheme)) return false;
  const auto page = split_authority(origin.substr(sep + 3));
  if (!page) return false;
  if (page->name.find_first_of("/?#@ ") != std::string_view::npos) return false;
  if (allowed.contains(page->name)) return true;
  const auto own = split_authority(host);
  if (!own || !equal_ignoring_case(own->name, page->name)) return false;
  if (!own->port) return true;  // the name alone: a proxy that passes no port
  const uint32_t default_port = equal_ignoring_case(scheme, "https") ? 443 : 80;
  return page->port.value_or(default_port) == *own->port;
}

std::optional<std::string_view> forwarded_scheme(std::string_view value) {
  value = value.substr(0, value.find(','));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (equal_ignoring_case(value, "https")) return "https";
  if (equal_ignoring_case(value, "http")) return "http";
  return std::nullopt;
}

Response require_known_host(const HostNames& names, const Request& req, const Router& next) {
  // The path is tested first so that a health probe gets through whatever Host it sends.
  if (req.path() == "/healthz" || host_allowed(req.host, names)) return next(req);
  Response r = Response::constant(kText, kUnknownHost);
  r.status = 421;
  return r;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR instead of returning at the first one, so the time taken does
  // not tell how many leading bytes matched.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Response require_role(const AuthState& auth, const Request& req, const Router& next) {
  if (req.path() == "/healthz") return next(req);
  const auto token = presented_token(req);
  if (!token) return unauthorized();
  std::optional<Role> granted;
  // The admin token is tried first, so if both tokens are the same string its holder gets Admin.
  if (auth.admin_token && constant_time_equal(*auth.admin_token, *token))
    granted = Role::Admin;
  else if (auth.viewer_token && constant_time_equal(*auth.viewer_token, *token))
    granted = Role::Viewer;
  if (!granted) return unauthorized();
  // Scrapers hold the viewer token on every dashboard.
  const Role needed = req.path() == "/metrics" ? Role::Viewer : auth.required;
  // Relies on the numeric order of Role, Viewer below Admin. A viewer token on a router that
  // requires Admin gets 403, yet still reads /metrics.
  if (*granted < needed) return Response::status_only(403);
  return next(req);
}

Router WebSecurity::apply(Router router, Role required) const {
  if (!has_tokens()) return router;
  AuthState auth;
  // Held by shared_ptr so that copies of the AuthState share one string.
  if (auth_token) auth.admin_token = std::make_shared<const std::string>(*auth_token);
  if (viewer_token) auth.viewer_token = std::make_shared<const std::string>(*viewer_token);
  auth.required = required;
  // The closure owns both the tokens and the wrapped router, so it does not depend on this
  // WebSecurity staying alive.
  return [auth = std::move(auth), next = std::move(router)](const Request& req) {
    return require_role(auth, req, next);
  };
}

}  // namespace zilk::web
