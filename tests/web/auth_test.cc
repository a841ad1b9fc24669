#include "web/auth.h"

#include <gtest/gtest.h>

namespace zilk::web {
namespace auth_test {
namespace {

TEST(PresentedToken, HeaderThenQuery) {
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    std::string target;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"bearer header", "Bearer abc", "/", "abc"},
      {"header is not trimmed", "Bearer  abc ", "/", " abc "},
      {"empty bearer token", "Bearer ", "/", ""},
      {"header wins over query", "Bearer wrong", "/?token=right", "wrong"},
      {"scheme word in lower case", "bearer abc", "/?token=q", "abc"},
      {"scheme word in upper case", "BEARER abc", "/", "abc"},
      {"scheme word without its space", "Bearerabc", "/", std::nullopt},
      {"other scheme", "Basic abc", "/", std::nullopt},
      {"non-visible header falls back to query", "Bearer a\x01" "b", "/?token=q", "q"},
      {"tab is visible", "Bearer a\tb", "/", "a\tb"},
      {"query token", std::nullopt, "/ws?token=s3cret", "s3cret"},
      {"plus is a space", std::nullopt, "/?token=a+b", "a b"},
      {"escaped space", std::nullopt, "/?token=a%20b", "a b"},
      {"first of two, among others", std::nullopt, "/?x=1&token=one&y=2&token=two", "one"},
      {"escaped name", std::nullopt, "/?%74oken=n", "n"},
      {"name must be exact", std::nullopt, "/?tokens=a&Token=b", std::nullopt},
      {"no value", std::nullopt, "/?token", ""},
      {"malformed escapes stay as they are", std::nullopt, "/?token=%zz%4", "%zz%4"},
      {"empty pairs skipped", std::nullopt, "/?&&token=x&", "x"},
      {"escaped ampersand in value", std::nullopt, "/?token=a%26b&token=c", "a&b"},
      {"no query", std::nullopt, "/healthz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = "GET";
    req.target = c.target;
    if (c.authorization) req.authorization = *c.authorization;
    EXPECT_EQ(presented_token(req), c.want);
  }
}

TEST(PresentedToken, InvalidUtf8InQueryIsReplaced) {
  Request req;
  req.target = "/?token=a%FFb";
  EXPECT_EQ(presented_token(req), std::optional<std::string>("a\xEF\xBF\xBD" "b"));
}

TEST(ConstantTimeEqual, LengthAndBytes) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secre", "secret"));
  EXPECT_FALSE(constant_time_equal("secreT", "secret"));
  EXPECT_FALSE(constant_time_equal(std::string_view("a\0", 2), "a"));
}

TEST(RequireRole, PrefixOfAdminIsTriedAgainstViewer) {
  WebSecurity sec;
  sec.auth_token = "abcdef";
  sec.viewer_token = "abc";
  const Router r = sec.apply([](const Request&) { return Response::constant(kText, "ok"); }, Role::Admin);
  Request req;
  req.target = "/x";
  req.authorization = "Bearer abc";
  EXPECT_EQ(r(req).status, 403);  // the viewer token, below Admin
  req.authorization = "Bearer abcde";
  EXPECT_EQ(r(req).status, 401);
}

TEST(RequireRole, UnauthorizedSaysHowToPassAToken) {
  WebSecurity sec;
  sec.auth_token = "abc";
  const Router r = sec.apply([](const Request&) { return Response::constant(kText, "ok"); }, Role::Viewer);
  for (const std::optional<std::string_view> auth : {std::optional<std::string_view>(), {"Bearer nope"}}) {
    Request req;
    req.target = "/";
    req.authorization = auth;
    const auto res = r(req);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.www_authenticate, "Bearer");
    EXPECT_EQ(res.content_type, kHtml);
    EXPECT_NE(res.body.find("?token="), std::string_view::npos);
    EXPECT_EQ(res.body.find("abc"), std::string_view::npos);
  }
}

TEST(TokenText, PrintableAsciiOnly) {
  EXPECT_TRUE(token_is_printable_ascii("a b~!0"));
  EXPECT_TRUE(token_is_printable_ascii(""));
  EXPECT_FALSE(token_is_printable_ascii("caf\xc3\xa9"));
  EXPECT_FALSE(token_is_printable_ascii("a\tb"));
  EXPECT_FALSE(token_is_printable_ascii("a\x7f"));
}

TEST(HostCheck, NamesAndLiterals) {
  HostNames names;
  names.add("Node7.Cluster.Example.");
  names.add("");
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8787", true},
      {"192.168.1.20:1", true},
      {"[::1]:8787", true},
      {"[fe80::1]", true},
      {"localhost", true},
      {"LOCALHOST:8787", true},
      {"localhost.:8787", true},
      {"node7.cluster.example", true},
      {"node7.cluster.example.:8787", true},
      {"node7", false},
      {"evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[localhost]", false},
      {"::1", false},
      {"localhost:80a", false},
      {":8787", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(host_allowed(c.host, names), c.allowed);
  }
  const Router r = [](const Request&) { return Response::constant(kText, "ok"); };
  Request req;
  req.target = "/baseline";
  req.host = "evil.example:8787";
  EXPECT_EQ(require_known_host(names, req, r).status, 421);
  req.target = "/healthz";
  EXPECT_EQ(require_known_host(names, req, r).status, 200);
}

// A live socket's Origin: the page's own (the Host's name, at its port
// when it names one), or an --allowed-host name at any port, under the
// scheme the server expects (its own, or the one a trusted proxy announces).
TEST(OriginCheck, OwnPageOrAllowedNameUnderTheScheme) {
  HostNames allowed;
  allowed.add("Dash.Example.org");
  struct Case {
    std::string origin, host, scheme;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787", "127.0.0.1:8787", "http", true},
      {"HTTP://LocalHost:8787", "localhost:8787", "http", true},
      {"http://[::1]:8787", "[::1]:8787", "http", true},
      {"https://127.0.0.1:8787", "127.0.0.1:8787", "http", false},  // scheme differs
      {"http://127.0.0.1:1", "127.0.0.1:8787", "http", false},      // another port of the host
      {"http://127.0.0.1", "127.0.0.1:8787", "http", false},
      {"http://127.0.0.1", "127.0.0.1:80", "http", true},  // the default port written or not
      {"https://node7:443", "node7", "https", true},
      {"http://evil.example", "127.0.0.1:8787", "http", false},
      {"http://evil.example:8787", "evil.example:8787", "http", true},  // (the Host check refuses it first)
      // Behind a TLS-terminating proxy: https, the allowed name, with and
      // without ports on either side.
      {"https://dash.example.org", "dash.example.org", "https", true},
      {"https://dash.example.org:8443", "dash.example.org", "https", true},
      {"https://dash.example.org", "127.0.0.1:8787", "https", true},
      {"https://DASH.example.org.:8443", "127.0.0.1:8787", "https", true},
      {"https://dash.example.org", "dash.example.org:8443", "https", true},
      {"http://dash.example.org", "dash.example.org", "https", false},
      {"https://sub.dash.example.org", "127.0.0.1:8787", "https", false},
      {"https://dash.example.org.evil.example", "127.0.0.1:8787", "https", false},
      {"https://dash.example.org@evil.example", "127.0.0.1:8787", "https", false},
      {"https://node7:8443", "node7", "https", true},
      {"https://node8:8443", "node7", "https", false},
      {"null", "127.0.0.1:8787", "http", false},
      {"", "127.0.0.1:8787", "http", false},
      {"http://", "127.0.0.1:8787", "http", false},
      {"http://127.0.0.1:8787/path", "127.0.0.1:8787", "http", false},
      {"http://127.0.0.1:99999", "127.0.0.1:8787", "http", false},
      {"http://127.0.0.1:x", "127.0.0.1:8787", "http", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " for " + c.host + " under " + c.scheme);
    EXPECT_EQ(origin_allowed(c.origin, c.host, c.scheme, allowed), c.ok);
  }
  struct Proto {
    std::string value;
    std::optional<std::string_view> scheme;
  };
  for (const auto& p : std::vector<Proto>{{"https", "https"}, {"HTTP", "http"}, {" https , http", "https"},
                                          {"wss", std::nullopt}, {"", std::nullopt}, {"https2", std::nullopt}}) {
    SCOPED_TRACE(p.value);
    EXPECT_EQ(forwarded_scheme(p.value), p.scheme);
  }
}

TEST(RequireRole, NoTokensNoCheck) {
  WebSecurity sec;
  const Router r = sec.apply([](const Request&) { return Response::status_only(204); }, Role::Admin);
  Request req;
  req.target = "/project";
  EXPECT_EQ(r(req).status, 204);
}

}  // namespace
}  // namespace auth_test
}  // namespace zilk::web
