#include "web/auth.h"

#include <gtest/gtest.h>

namespace zilk::web {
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
      {"lower-case scheme falls back to query", "bearer abc", "/?token=q", "q"},
      {"lower-case scheme, no query", "bearer abc", "/", std::nullopt},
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

TEST(RequireRole, NoTokensNoCheck) {
  WebSecurity sec;
  const Router r = sec.apply([](const Request&) { return Response::status_only(204); }, Role::Admin);
  Request req;
  req.target = "/project";
  EXPECT_EQ(r(req).status, 204);
}

}  // namespace
}  // namespace zilk::web
