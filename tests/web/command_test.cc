// `zilk web`: warnings, banners, token resolution and the failure rows.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "cli/web.h"
#include "test_util.h"
#include "web/server.h"
#include "web_test_util.h"

namespace zilk::testing {
namespace command_test {
namespace {

namespace fs = std::filesystem;

const std::string kExposure =
    "zilk: warning: serving on %s with no auth token — anyone who can reach this host can view the dashboard. Set "
    "--auth-token-file or ZILK_AUTH_TOKEN.\n";
std::string exposure(const std::string& addr) {
  std::string s = kExposure;
  s.replace(s.find("%s"), 2, addr);
  return s;
}
const std::string kEncrypted =
    "zilk: The private key file holds an encrypted key, which needs a pass phrase; give an unencrypted key (e.g. "
    "from `openssl pkey -in KEY -out KEY.plain`)";
const std::string kViewerOnly =
    "zilk: warning: the --project dashboard requires an admin token, but only a viewer token is set — no one will be "
    "able to access it. Set --auth-token-file or ZILK_AUTH_TOKEN.\n";
const std::string kOnCommandLine =
    "zilk: warning: --viewer-token on the command line can be read by every user of this machine (ps, "
    "/proc/PID/cmdline); give it with --viewer-token-file FILE or ZILK_VIEWER_TOKEN instead\n";

fs::path make_run(const TempDir& dir) {
  return write_under(dir.path(), "run/metrics.jsonl", R"({"step":1,"epoch":0,"phase":"TRAIN","values":{"loss":1}})"
                                                      "\n")
      .parent_path();
}

ProcResult web(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), "web");
  return run_zilk(args, env);
}

TEST(WebCommand, ExposureWarningByHost) {
  struct Case {
    std::string host;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"0.0.0.0", exposure("0.0.0.0:8787")},
      {"127.0.0.2", ""},
      {"::", exposure("[::]:8787")},
      {"::1", ""},
      {"10.1.2.3", exposure("10.1.2.3:8787")},
  };
  // With a source that cannot be reached the command stops right after the
  // warning, so no address is ever bound.
  const std::vector<std::string> no_source = {"--socket", "/nonexistent/zilk-test.sock"};
  const std::string failed = "zilk: io error: /nonexistent/zilk-test.sock: No such file or directory (os error 2)\n";
  auto args = [&](std::vector<std::string> a) {
    a.insert(a.end(), no_source.begin(), no_source.end());
    return a;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto r = web(args({"--host", c.host}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.warning + failed);
  }
  const auto with_token = web(args({"--host", "0.0.0.0", "--viewer-token", "v"}));
  EXPECT_EQ(with_token.err, kOnCommandLine + failed);
  const auto env_token = web(args({"--host", "0.0.0.0"}), {"ZILK_AUTH_TOKEN=t"});
  EXPECT_EQ(env_token.err, failed);
}

// Where a token comes from, and the sources that are refused rather than
// taken as "no token": an empty flag, file or variable (a token that failed
// to arrive must not open the dashboard to everyone), a file of more than
// one line, bytes an Authorization header cannot carry.
TEST(WebCommand, ResolveToken) {
  TempDir dir;
  write_text(dir / "line", "from-file\n");
  write_text(dir / "crlf", "from-file\r\n");
  write_text(dir / "bare", "from-file");
  write_text(dir / "empty", "");
  write_text(dir / "newline", "\n");
  write_text(dir / "two", "a\nb\n");
  write_text(dir / "big", std::string(5000, 'a'));
  for (const char* f : {"line", "crlf", "bare", "empty", "newline", "two", "big"}) fs::permissions(dir / f, fs::perms::owner_read);
  const std::string d = dir.path().string();
  struct Case {
    const char* name;
    std::optional<std::string> flag;
    std::optional<std::string> file;
    std::optional<std::string> env;
    std::optional<std::string> token;  // when it resolves
    std::string error;                 // when it does not
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}, {}, ""},
      {"flag", "flag", {}, "from-env", "flag", ""},
      {"file", {}, d + "/line", "from-env", "from-file", ""},
      {"file with CRLF", {}, d + "/crlf", {}, "from-file", ""},
      {"file without a line ending", {}, d + "/bare", {}, "from-file", ""},
      {"environment", {}, {}, "from-env", "from-env", ""},
      {"spaces are kept", {}, {}, " spaced ", " spaced ", ""},
      {"empty flag", "", {}, "from-env", {},
       "--test-token is set but empty: give the token, or leave it out to serve without access control"},
      {"empty variable", {}, {}, "", {},
       "ZILK_TEST_TOKEN is set but empty: give the token, or leave it out to serve without access control"},
      {"empty file", {}, d + "/empty", "from-env", {},
       "--test-token-file " + d + "/empty is empty: put the token in it, or leave the option out to serve without "
       "access control"},
      {"file of a line ending", {}, d + "/newline", {}, {},
       "--test-token-file " + d + "/newline is empty: put the token in it, or leave the option out to serve "
       "without access control"},
      {"missing file", {}, d + "/none", "from-env", {},
       "--test-token-file " + d + "/none: No such file or directory (os error 2)"},
      {"directory", {}, d, {}, {}, "--test-token-file " + d + ": not a regular file"},
      {"two lines", {}, d + "/two", {}, {},
       "--test-token-file " + d + "/two: holds more than one line; a token file holds the token alone"},
      {"large file", {}, d + "/big", {}, {}, "--test-token-file " + d + "/big: larger than 4 KiB, not a token file"},
      {"invalid UTF-8 in the variable", {}, {}, "bad\xff", {},
       "the ZILK_TEST_TOKEN value has a character outside printable ASCII; use letters, digits and ASCII "
       "punctuation (e.g. `openssl rand -hex 16`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) ::setenv("ZILK_TEST_TOKEN", c.env->c_str(), 1);
    else ::unsetenv("ZILK_TEST_TOKEN");
    const auto got = cli::resolve_token(c.flag, c.file ? std::optional<fs::path>(*c.file) : std::nullopt,
                                        "--test-token", "ZILK_TEST_TOKEN");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, c.token);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
  ::unsetenv("ZILK_TEST_TOKEN");
}

TEST(WebCommand, TokensFromFlagsFilesAndEnvironment) {
  TempDir dir;
  const auto run = make_run(dir).string();
  write_text(dir / "admin.token", "filetok\n");
  fs::permissions(dir / "admin.token", fs::perms::owner_read | fs::perms::owner_write);
  write_text(dir / "viewer.token", "vfile\n");
  fs::permissions(dir / "viewer.token", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  struct Case {
    const char* name;
    std::vector<std::string> flags, env;
    std::string works;
    std::string refused;
    std::string warning;  // the first line of standard error, if any
  };
  const std::string admin_file = (dir / "admin.token").string(), viewer_file = (dir / "viewer.token").string();
  const Case cases[] = {
      {"flag wins over env", {"--auth-token", "flagtok"}, {"ZILK_AUTH_TOKEN=envtok"}, "flagtok", "envtok",
       "zilk: warning: --auth-token on the command line can be read by every user of this machine (ps, "
       "/proc/PID/cmdline); give it with --auth-token-file FILE or ZILK_AUTH_TOKEN instead"},
      {"file wins over env", {"--auth-token-file", admin_file}, {"ZILK_AUTH_TOKEN=envtok"}, "filetok", "envtok", ""},
      {"viewer from env", {}, {"ZILK_VIEWER_TOKEN=vt"}, "vt", "x", ""},
      {"viewer from a file others can read", {"--viewer-token-file", viewer_file}, {}, "vfile", "vfile%0A",
       "zilk: warning: --viewer-token-file " + viewer_file +
           " can be read by every user of this machine; make it private (chmod 600)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.flags;
    args.insert(args.end(), {"--run-dir", run});
    WebServer srv(args, c.env);
    ASSERT_TRUE(srv.wait_ready()) << srv.err();
    EXPECT_EQ(curl({srv.url("/baseline")}).code, 401);
    EXPECT_EQ(curl({srv.url("/baseline?token=" + c.works)}).code, 200);
    EXPECT_EQ(curl({srv.url("/baseline?token=" + c.refused)}).code, 401);
    const auto err = srv.err();
    if (c.warning.empty()) EXPECT_TRUE(err.starts_with("zilk web on ")) << err;
    else EXPECT_EQ(err.substr(0, err.find('\n')), c.warning);
  }
  // An empty token (the flag, a file, the variable) refuses to start
  // instead of serving without access control.
  write_text(dir / "empty.token", "");
  for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"--auth-token", ""}, {"ZILK_AUTH_TOKEN=envtok"}},
           {{"--viewer-token-file", (dir / "empty.token").string()}, {}},
           {{}, {"ZILK_AUTH_TOKEN="}},
           {{"--auth-token-file", (dir / "missing.token").string()}, {}}}) {
    auto a = args;
    a.insert(a.end(), {"--run-dir", run});
    const auto r = web(a, env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("zilk: ")) << r.err;
    EXPECT_EQ(r.err.find("://"), std::string::npos) << r.err;  // no banner: nothing listens
  }
  // A flag and its file are one source or the other.
  EXPECT_EQ(web({"--auth-token", "a", "--auth-token-file", admin_file, "--run-dir", run}).status, 2);
}

TEST(WebCommand, ProjectWithOnlyAViewerToken) {
  TempDir dir;
  fs::create_directories(dir / "logs");
  WebServer srv({"--project", (dir / "logs").string()}, {"ZILK_VIEWER_TOKEN=vt"});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  EXPECT_EQ(srv.err(), kViewerOnly + "zilk web (project) on http://127.0.0.1:" + std::to_string(srv.port()) + "\n");
  EXPECT_EQ(curl({srv.url("/project?token=vt")}).code, 403);
  EXPECT_EQ(curl({srv.url("/project?token=other")}).code, 401);
  EXPECT_EQ(curl({srv.url("/project")}).code, 401);
  // The scrape route takes the viewer token beside the project dashboard.
  EXPECT_EQ(curl({srv.url("/metrics?token=vt")}).code, 200);
  EXPECT_EQ(curl({srv.url("/metrics")}).code, 401);
}

TEST(WebCommand, MetricsOnlyServesTwoRoutes) {
  TempDir dir;
  fs::create_directories(dir / "logs");
  WebServer srv({"--project", (dir / "logs").string(), "--metrics-only"}, {"ZILK_VIEWER_TOKEN=vt"});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  // No viewer-only warning: the viewer token is what a scraper holds.
  EXPECT_EQ(srv.err(), "zilk web (metrics) on http://127.0.0.1:" + std::to_string(srv.port()) + "\n");
  const auto m = curl({"-H", "Authorization: Bearer vt", srv.url("/metrics")});
  EXPECT_EQ(m.code, 200);
  EXPECT_EQ(m.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(m.body.find("# TYPE zilk_metric gauge\n"), std::string::npos);
  const auto om = curl({"--http2-prior-knowledge", "-H", "Accept: application/openmetrics-text; version=1.0.0",
                        srv.url("/metrics?token=vt")});
  EXPECT_EQ(om.content_type, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(om.body.ends_with("# EOF\n"));
  EXPECT_EQ(curl({srv.url("/healthz")}).body, "ok");
  for (const char* path : {"/?token=vt", "/project?token=vt", "/ws?token=vt"}) EXPECT_EQ(curl({srv.url(path)}).code, 404);
}

TEST(WebCommand, RunDirWinsOverSocketAndIpv6Banner) {
  TempDir dir;
  WebServer srv({"--run-dir", make_run(dir).string(), "--socket", (dir / "missing.sock").string(), "--host", "::1"});
  const std::string want = "zilk web on http://[::1]:" + std::to_string(srv.port()) + "\n";
  eventually([&] { return srv.err() == want || srv.exited(); }, std::chrono::seconds(30));
  EXPECT_EQ(srv.err(), want);
  const auto h = curl({"-g", "http://[::1]:" + std::to_string(srv.port()) + "/healthz"});
  if (h.code != 0) {  // hosts without IPv6 still print the banner
    EXPECT_EQ(h.body, "ok");
  }
}

TEST(WebCommand, FailureRows) {
  TempDir dir;
  const auto run = make_run(dir).string();
  write_text(dir / "garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n");
  write_text(dir / "unterminated.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n");
  write_text(dir / "nokey.pem", "just text\n");
  // Two keys, and one key, made by openssl.
  for (const char* k : {"k1.pem", "k2.pem"})
    ASSERT_EQ(run_process({"/usr/bin/openssl", "genpkey", "-algorithm", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-out", (dir / k).string()})
                  .status,
              0);
  write_text(dir / "twokeys.pem", read_text(dir / "k1.pem") + read_text(dir / "k2.pem"));
  // The same key encrypted, as PKCS#8 and in the older PEM form.
  ASSERT_EQ(run_process({"/usr/bin/openssl", "pkey", "-in", (dir / "k1.pem").string(), "-aes256", "-passout",
                         "pass:secret", "-out", (dir / "enc8.pem").string()})
                .status,
            0);
  ASSERT_EQ(run_process({"/usr/bin/openssl", "pkey", "-in", (dir / "k1.pem").string(), "-traditional", "-aes256",
                         "-passout", "pass:secret", "-out", (dir / "enc1.pem").string()})
                .status,
            0);
  ASSERT_NE(read_text(dir / "enc8.pem").find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  ASSERT_NE(read_text(dir / "enc1.pem").find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  ASSERT_EQ(run_process({"/usr/bin/openssl", "req", "-x509", "-key", (dir / "k1.pem").string(), "-out",
                         (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=localhost"})
                .status,
            0);
  // A port that is already taken.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busy = std::to_string(ntohs(a.sin_port));

  const std::string cert = (dir / "cert.pem").string(), k1 = (dir / "k1.pem").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // the last line of standard error
  };
  const std::vector<Case> cases = {
      {"compare not loadable", {"--run-dir", run, "--compare", (dir / "nope").string()}, ""},
      {"project not listable", {"--project", (dir / "nope").string()}, ""},
      {"metrics log directory not listable", {"--project", (dir / "nope").string(), "--metrics-only"},
       "zilk: io error: " + (dir / "nope").string() + ": No such file or directory (os error 2)"},
      {"address in use", {"--run-dir", run, "--port", busy},
       "zilk: port " + busy + " on 127.0.0.1 is already in use (another zilk web?); choose another with --port PORT"},
      {"cert unreadable",
       {"--run-dir", run, "--tls-cert", (dir / "none.pem").string(), "--tls-key", k1},
       "zilk: --tls-cert " + (dir / "none.pem").string() + ": No such file or directory (os error 2)"},
      {"key unreadable",
       {"--run-dir", run, "--tls-cert", cert, "--tls-key", (dir / "none.pem").string()},
       "zilk: --tls-key " + (dir / "none.pem").string() + ": No such file or directory (os error 2)"},
      {"cert a directory", {"--run-dir", run, "--tls-cert", dir.path().string(), "--tls-key", k1},
       "zilk: --tls-cert " + dir.path().string() + ": a directory, not a PEM file"},
      {"key a directory", {"--run-dir", run, "--tls-cert", cert, "--tls-key", dir.path().string()},
       "zilk: --tls-key " + dir.path().string() + ": a directory, not a PEM file"},
      {"bad certificate",
       {"--run-dir", run, "--tls-cert", (dir / "garbage.pem").string(), "--tls-key", k1},
       "zilk: failed to parse certificate"},
      {"bad key PEM",
       {"--run-dir", run, "--tls-cert", cert, "--tls-key", (dir / "unterminated.pem").string()},
       "zilk: failed to parse PEM"},
      {"no key",
       {"--run-dir", run, "--tls-cert", cert, "--tls-key", (dir / "nokey.pem").string()},
       "zilk: The private key file contained no keys"},
      {"two keys",
       {"--run-dir", run, "--tls-cert", cert, "--tls-key", (dir / "twokeys.pem").string()},
       "zilk: The private key file contained multiple keys (it must only contain one)"},
      {"key does not match",
       {"--run-dir", run, "--tls-cert", cert, "--tls-key", (dir / "k2.pem").string()},
       ""},
      {"encrypted PKCS#8 key", {"--run-dir", run, "--tls-cert", cert, "--tls-key", (dir / "enc8.pem").string()},
       kEncrypted},
      {"encrypted PEM key", {"--run-dir", run, "--tls-cert", cert, "--tls-key", (dir / "enc1.pem").string()},
       kEncrypted},
      {"endless certificate", {"--run-dir", run, "--tls-cert", "/dev/zero", "--tls-key", k1},
       "zilk: --tls-cert /dev/zero: larger than 1 MiB, not a PEM file"},
      {"endless key", {"--run-dir", run, "--tls-cert", cert, "--tls-key", "/dev/urandom"},
       "zilk: --tls-key /dev/urandom: larger than 1 MiB, not a PEM file"},
      {"non-ASCII admin token", {"--run-dir", run, "--auth-token", "s\xc3\xa9same"},
       "zilk: the --auth-token value has a character outside printable ASCII; use letters, "
       "digits and ASCII punctuation (e.g. `openssl rand -hex 16`)"},
      {"control byte in a viewer token", {"--run-dir", run, "--viewer-token", "a\tb"},
       "zilk: the --viewer-token value has a character outside printable ASCII; use "
       "letters, digits and ASCII punctuation (e.g. `openssl rand -hex 16`)"},
      {"allowed host with a port", {"--run-dir", run, "--allowed-host", "dash.example:80"},
       "zilk: --allowed-host takes a host name without a port, not `dash.example:80`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = web(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_FALSE(r.err.empty());
    const auto body = r.err.substr(0, r.err.size() - 1);
    const auto last = body.substr(body.rfind('\n') == std::string::npos ? 0 : body.rfind('\n') + 1);
    if (!c.err.empty())
      EXPECT_EQ(last, c.err);
    else
      EXPECT_TRUE(last.starts_with("zilk: ") && last.size() > 6) << last;
    // No banner announces a server that does not listen (its TLS files did
    // not load, its port is taken).
    EXPECT_EQ(r.err.find("://"), std::string::npos) << r.err;
  }
  // A non-ASCII token from the environment is refused the same way.
  const auto env = web({"--run-dir", run}, {"ZILK_VIEWER_TOKEN=\xe2\x82\xac"});
  EXPECT_EQ(env.status, 1);
  EXPECT_TRUE(env.err.starts_with("zilk: the ZILK_VIEWER_TOKEN value")) << env.err;
  ::close(fd);
}

TEST(SocketAddress, TextAndLoopback) {
  EXPECT_EQ((web::SocketAddress{"127.0.0.1", 8787}).to_string(), "127.0.0.1:8787");
  EXPECT_EQ((web::SocketAddress{"0:0::1", 8443}).to_string(), "[::1]:8443");
  EXPECT_TRUE((web::SocketAddress{"127.255.0.9", 1}).is_loopback());
  EXPECT_FALSE((web::SocketAddress{"128.0.0.1", 1}).is_loopback());
  EXPECT_FALSE((web::SocketAddress{"::ffff:127.0.0.1", 1}).is_loopback());
  EXPECT_TRUE((web::SocketAddress{"::1", 1}).is_loopback());
}

}  // namespace
}  // namespace command_test
}  // namespace zilk::testing
