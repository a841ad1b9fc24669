// The dashboards over real sockets: curl (HTTP/1.1, h2c, TLS with ALPN),
// openssl s_client, and a Python WebSocket client.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/un.h>

#include <cstring>
#include <future>

#include "test_util.h"
#include "web/pages.h"
#include "web_test_util.h"

namespace zilk::testing {
namespace server_test {
namespace {

namespace fs = std::filesystem;

// Builds one JSONL metrics line. The values text is pasted in as it stands, so callers pass the
// ready-made inside of a JSON object: row(1, R"("loss":2.5)") gives
// {"step":1,"epoch":0,"phase":"TRAIN","values":{"loss":2.5}}. The closing newline lets rows be
// joined with plain +.
std::string row(uint64_t step, const std::string& values) {
  return R"({"step":)" + std::to_string(step) + R"(,"epoch":0,"phase":"TRAIN","values":{)" + values + "}}\n";
}

// A run directory with two samples of "loss".
fs::path make_run(const TempDir& dir, const std::string& name = "run") {
  // The path of the written file is cut back to its directory, which is what --run-dir takes.
  // Tests that start two servers from one TempDir pass a second name so that the runs do not
  // overwrite each other.
  return write_under(dir.path(), name + "/metrics.jsonl", row(1, R"("loss":2.5)") + row(2, R"("loss":1.5)"))
      .parent_path();
}

// Lays out one run as a subdirectory of a log directory. The run_id is the same for each run made
// here, so tests tell runs apart by directory name; std::to_string writes a start of 1 as
// 1.000000.
void make_logdir_run(const fs::path& logs, const std::string& name, double start, const std::string& metrics) {
  write_under(logs, name + "/run.meta",
              "{\n  \"run_id\": \"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50\",\n  \"project\": \"zp\",\n"
              "  \"start_time_secs\": " + std::to_string(start) + ",\n  \"mode\": \"file\"\n}");
  // Empty metrics leave the file out altogether, which gives a run that has metadata but no
  // samples.
  if (!metrics.empty()) write_under(logs, name + "/metrics.jsonl", metrics);
}

// A self-signed certificate made by the real openssl tool.
struct Cert {
  // Keep dir first: members are initialised in declaration order, and both paths below are built
  // from it.
  TempDir dir;
  fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  Cert() {
    // The key is a P-256 one, so the certificate is ECDSA; the cipher list in TlsWithAlpn depends
    // on that. -nodes leaves the key unencrypted, so nobody is asked for a passphrase.
    const auto r = run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                                cert.string(), "-days", "2", "-subj", "/CN=localhost"});
    // A constructor cannot use the ASSERT macros, because they return from the function. A failure
    // is recorded here and the test runs on.
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

// Splits at '\n' and drops it, but keeps a '\r' before it, which the header check in AccessMatrix
// counts on. A final newline adds no empty entry: "pong\nclosed 1000\n" gives two lines.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Runs the Python client from the source tree with the URL first and the mode next. Tests judge it
// mainly by what it prints.
ProcResult web_client(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", ZILK_SOURCE_DIR "/tests/web/web_client.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

class LiveServer : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture and so its own directory. As a member it outlives the servers,
  // which are locals of the test body.
  TempDir dir;
};

TEST_F(LiveServer, RoutesOverHttp1AndH2c) {
  WebServer srv({"--run-dir", make_run(dir).string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  // The whole of stderr is compared, so any extra warning at start fails the test too.
  EXPECT_EQ(srv.err(), "zilk web on http://127.0.0.1:" + std::to_string(srv.port()) + "\n");
  // Prior knowledge means that curl speaks HTTP/2 from the first byte, with no Upgrade step from
  // HTTP/1.1.
  for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(proto);
    struct Case {
      std::string path;
      int code;
      std::string type, body;
    };
    // The error rows expect an empty body and no content type at all. "/healthz/" shows that a
    // trailing slash makes a different path.
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8", std::string(web::live_page())},
        {"/healthz", 200, "text/plain; charset=utf-8", "ok"},
        {"/baseline", 200, "application/json", R"({"metrics":[]})"},
        {"/nope", 404, "", ""},
        {"/healthz/", 404, "", ""},
        {"/ws", 400, "", ""},  // not a WebSocket upgrade
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      const auto h = curl({proto, srv.url(c.path)});
      EXPECT_EQ(h.code, c.code) << h.err;
      EXPECT_EQ(h.body, c.body);
      EXPECT_EQ(h.content_type, c.type);
    }
    // The loop above does not look at the protocol version, so a separate request has curl print
    // the one that was really used.
    const auto v = run_process({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_version} %{content_type}",
                                proto, srv.url("/healthz")});
    // curl writes HTTP/2 as "2", not "2.0".
    EXPECT_EQ(v.out, std::string(proto == "--http1.1" ? "1.1" : "2") + " text/plain; charset=utf-8");
  }
}

TEST_F(LiveServer, RefusesBodiesAndOversizedHeaders) {
  WebServer srv({"--run-dir", make_run(dir).string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  // -d turns the request into a POST with a five-byte body. The expected 413 shows that a body is
  // refused even on a path that otherwise exists.
  EXPECT_EQ(curl({"--http1.1", "-d", "hello", srv.url("/healthz")}).code, 413);
  EXPECT_EQ(curl({"--http2-prior-knowledge", "-d", "hello", srv.url("/healthz")}).code, 413);
  // One header of 20000 bytes is enough to pass the server's header limit, and the answer is a
  // status instead of a bare disconnect.
  EXPECT_EQ(curl({"--http1.1", "-H", "X-Big: " + std::string(20000, 'a'), srv.url("/healthz")}).code, 431);
  // The server is still fine afterwards.
  EXPECT_EQ(curl({srv.url("/healthz")}).code, 200);
}

TEST_F(LiveServer, BaselineFromCompare) {
  // Here the path of the file itself is handed to --compare, not its directory. The second loss is
  // written as 2 and must come back as 2.0, so the numbers are parsed and printed anew, not copied
  // as text.
  const auto prior = write_under(dir.path(), "prior/metrics.jsonl", row(0, R"("loss":3.0)") + row(5, R"("loss":2)"));
  WebServer srv({"--run-dir", make_run(dir).string(), "--compare", prior.string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  const auto h = curl({srv.url("/baseline")});
  EXPECT_EQ(h.body, R"({"metrics":[{"label":"loss","steps":[0,5],"values":[3.0,2.0]}]})");
}

TEST_F(LiveServer, TlsWithAlpn) {
  Cert cert;
  WebServer srv({"--run-dir", make_run(dir).string(), "--tls-cert", cert.cert.string(), "--tls-key",
                 cert.key.string()},
                {"ZILK_AUTH_TOKEN=adm"});
  ASSERT_TRUE(srv.wait_ready("https")) << srv.err();
  EXPECT_EQ(srv.err(), "zilk web on https://127.0.0.1:" + std::to_string(srv.port()) + "\n");
  for (const std::string proto : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(proto);
    const auto v = run_process({"/usr/bin/curl", "-sSk", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                                proto, "-H", "Authorization: Bearer adm", srv.url("/baseline", "https")});
    EXPECT_EQ(v.out, std::string("200 ") + (proto == "--http2" ? "2" : "1.1")) << v.err;
    EXPECT_EQ(curl({"-k", proto, srv.url("/baseline", "https")}).code, 401);
  }
  for (const std::string alpn : {"h2", "http/1.1"}) {
    SCOPED_TRACE(alpn);
    const auto r = run_process({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(srv.port()),
                                "-alpn", alpn, "-servername", "localhost"});
    EXPECT_NE(r.out.find("ALPN protocol: " + alpn), std::string::npos) << r.out;
  }
  // TLS 1.2 offers only AEAD suites (the certificate is ECDSA).
  struct Suite {
    std::string name;
    bool offered;
  };
  for (const auto& c : std::vector<Suite>{{"ECDHE-ECDSA-AES128-GCM-SHA256", true},
                                          {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
                                          {"ECDHE-ECDSA-AES128-SHA", false},
                                          {"ECDHE-ECDSA-AES256-SHA384", false}}) {
    SCOPED_TRACE(c.name);
    const auto r = run_process({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(srv.port()),
                                "-tls1_2", "-cipher", c.name, "-servername", "localhost"});
    EXPECT_EQ(r.out.find("Cipher is " + c.name) != std::string::npos, c.offered) << r.out;
  }
  // Plain HTTP on the TLS port gets a short plain answer saying so.
  const auto plain = curl({"--max-time", "5", srv.url("/healthz")});
  EXPECT_EQ(plain.code, 400);
  EXPECT_EQ(plain.body, "This port speaks HTTPS: use an https:// address here.\n");
  EXPECT_EQ(plain.err, "");
}

// The access matrix of both dashboards, over the wire.
TEST(AccessMatrix, LiveAndProject) {
  TempDir dir;
  make_logdir_run(dir / "logs", "a", 1, row(0, R"("loss":1)"));
  // Both servers get the same two tokens, so one table can hold the expected codes of both side by
  // side.
  const std::vector<std::string> tokens = {"--auth-token", "adm1n", "--viewer-token", "v1ew"};
  auto live_args = tokens, project_args = tokens;
  live_args.insert(live_args.end(), {"--run-dir", make_run(dir).string()});
  project_args.insert(project_args.end(), {"--project", (dir / "logs").string()});
  WebServer live(live_args), project(project_args);
  ASSERT_TRUE(live.wait_ready()) << live.err();
  ASSERT_TRUE(project.wait_ready()) << project.err();
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> auth;  // extra curl arguments
    int live, project;
  };
  // The viewer token opens the live dashboard, while the project one wants the admin token and
  // answers 403. Access is decided before the route: on /nope a missing or wrong token gives 401,
  // a viewer gets 403 from the project server, and 404 is kept for those let in. A header, even a
  // wrong one, hides the query token, and of several query tokens the first decides. Tokens are
  // compared whole, so "adm1" fails, but the case of "Bearer" does not matter.
  const std::vector<Case> cases = {
      {"healthz, no token", "/healthz", {}, 200, 200},
      {"healthz, wrong token", "/healthz", {"-H", "Authorization: Bearer nope"}, 200, 200},
      {"no token", "/", {}, 401, 401},
      {"wrong token", "/", {"-H", "Authorization: Bearer nope"}, 401, 401},
      {"viewer token", "/", {"-H", "Authorization: Bearer v1ew"}, 200, 403},
      {"admin token", "/", {"-H", "Authorization: Bearer adm1n"}, 200, 200},
      {"viewer token in query", "/?token=v1ew", {}, 200, 403},
      {"admin token in query", "/?token=adm1n", {}, 200, 200},
      {"data route, admin", "/baseline?token=adm1n", {}, 200, 404},
      {"project data, admin", "/project?token=adm1n", {}, 404, 200},
      {"project data, viewer", "/project?token=v1ew", {}, 404, 403},
      {"unmatched, viewer", "/nope", {"-H", "Authorization: Bearer v1ew"}, 404, 403},
      {"unmatched, admin", "/nope", {"-H", "Authorization: Bearer adm1n"}, 404, 404},
      {"unmatched, none", "/nope", {}, 401, 401},
      {"unmatched, wrong", "/nope?token=x", {}, 401, 401},
      {"healthz with slash", "/healthz/", {}, 401, 401},
      {"prefix of admin token", "/", {"-H", "Authorization: Bearer adm1"}, 401, 401},
      {"lower-case scheme", "/", {"-H", "Authorization: bearer adm1n"}, 200, 200},
      {"upper-case scheme", "/", {"-H", "Authorization: BEARER v1ew"}, 200, 403},
      {"header beats query", "/?token=adm1n", {"-H", "Authorization: Bearer nope"}, 401, 401},
      {"first token counts", "/?a=1&token=nope&token=adm1n", {}, 401, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list holds pointers, so the address tells below which server, and so which column of the
    // table, applies.
    for (auto* srv : {&live, &project}) {
      auto args = c.auth;
      args.push_back(srv->url(c.path));
      const auto h = curl(args);
      EXPECT_EQ(h.code, srv == &live ? c.live : c.project) << (srv == &live ? "live" : "project");
      // The 401 page has to explain both ways to give a token, in the query and in the header,
      // without showing either of the real ones.
      if (h.code == 401) {
        EXPECT_EQ(h.content_type, "text/html; charset=utf-8");
        EXPECT_NE(h.body.find("?token="), std::string::npos) << h.body;
        EXPECT_NE(h.body.find("Authorization: Bearer"), std::string::npos) << h.body;
        EXPECT_EQ(h.body.find("adm1n"), std::string::npos);
        EXPECT_EQ(h.body.find("v1ew"), std::string::npos);
      }
      if (h.code == 403) {
        EXPECT_EQ(h.body, "");
      }
    }
  }
  // A 401 names the scheme to answer it with, over both protocols; a 403
  // carries no challenge.
  for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
    // -D - sends the response headers to standard output while the body is thrown away.
    const auto r = run_process({"/usr/bin/curl", "-sS", proto, "-D", "-", "-o", "/dev/null", live.url("/")});
    EXPECT_NE(lines_of(r.out).size(), 0u);
    bool challenged = false;
    // HTTP/2 carries header names in lower case, hence the two spellings. The '\r' is still there
    // because lines_of cuts at '\n' alone.
    for (const auto& l : lines_of(r.out)) challenged |= l == "WWW-Authenticate: Bearer\r" || l == "www-authenticate: Bearer\r";
    EXPECT_TRUE(challenged) << r.out;
    // By the table above, a viewer token on the project server gives 403.
    const auto f = run_process(
        {"/usr/bin/curl", "-sS", proto, "-D", "-", "-o", "/dev/null", project.url("/?token=v1ew")});
    // The first letter is left out so that one search covers both "WWW-Authenticate" and
    // "www-authenticate".
    EXPECT_EQ(f.out.find("uthenticate"), std::string::npos) << f.out;
  }
}

TEST(ProjectServer, ServesEveryRun) {
  TempDir dir;
  const auto logs = dir / "logs";
  make_logdir_run(logs, "old", 1, row(0, R"("loss":1)") + row(1, R"("loss":0.5)"));
  make_logdir_run(logs, "new", 2, "");  // no metrics file
  WebServer srv({"--project", logs.string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  EXPECT_EQ(srv.err(), "zilk web (project) on http://127.0.0.1:" + std::to_string(srv.port()) + "\n");
  EXPECT_EQ(curl({srv.url("/project")}).body,
            R"({"runs":[{"name":"new","run_name":null,"tags":[],"metrics":[]},)"
            R"({"name":"old","run_name":null,"tags":[],"metrics":[{"label":"loss","steps":[0,1],)"
            R"("values":[1.0,0.5]}]}]})");
  EXPECT_EQ(curl({"--http2-prior-knowledge", srv.url("/")}).body, std::string(web::project_page()));
  EXPECT_EQ(curl({srv.url("/ws")}).code, 404);

  TempDir empty;
  WebServer none({"--project", empty.path().string()});
  ASSERT_TRUE(none.wait_ready()) << none.err();
  EXPECT_EQ(curl({none.url("/project")}).body, R"({"runs":[]})");
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The port answers before the runs are read: the table comes as soon as they
// are listed, saying how far the reading is, and the reading goes on to every
// run. (The reading is held after the listing by the server's test setting.)
TEST(ProjectServer, AnswersWhileReadingAndFillsIn) {
  TempDir dir;
  const auto logs = dir / "logs";
  constexpr int kRuns = 300;
  for (int i = 0; i < kRuns; ++i)
    make_logdir_run(logs, "r" + std::to_string(i), i, row(0, R"("loss":1)") + row(1, R"("loss":0.5)"));
  const auto hold = write_under(dir.path(), "hold", "");
  WebServer srv({"--project", logs.string()}, {"ZILK_PROJECT_READ_HOLD=" + hold.string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  const std::string listed = R"("reading":{"read":0,"runs":300})";
  std::string doc;
  ASSERT_TRUE(eventually([&] {
    doc = curl({srv.url("/project?metric=&points=100")}).body;
    return doc.find(listed) != std::string::npos;
  })) << doc.substr(0, 300);
  EXPECT_EQ(count_of(doc, R"("status":"running")"), size_t{kRuns});
  EXPECT_EQ(count_of(doc, R"("label":)"), 0u);
  EXPECT_EQ(curl({srv.url("/generation")}).body.find(listed) == std::string::npos, false);

  fs::remove(hold);
  ASSERT_TRUE(eventually([&] { return curl({srv.url("/generation")}).body.find(R"("reading":null)") != std::string::npos; }));
  doc = curl({srv.url("/project?metric=loss&points=100")}).body;
  EXPECT_NE(doc.find(R"("reading":null)"), std::string::npos) << doc.substr(0, 300);
  EXPECT_EQ(count_of(doc, R"("label":"loss","n":2)"), size_t{kRuns});
}

// --- The live socket ---------------------------------------------------------

// A sidecar-style socket: accepts zilk's connection and sends it frames.
class FakeSidecar {
 public:
  // The socket is listening once the constructor returns, so a server started afterwards can
  // connect at once and wait in the backlog until accept_one.
  explicit FakeSidecar(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed, and the copy below stops one byte short of the end, so sun_path stays
    // NUL-terminated.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
  }
  // A conn_ of -1 means there is no connection to close, either because none was accepted or
  // because hang_up has closed it.
  ~FakeSidecar() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  // Blocks until zilk connects, so call it after the server has been started and before send.
  void accept_one() { conn_ = ::accept(fd_, nullptr, nullptr); }
  // The ! before the cast to void is there because GCC still warns about an ignored result with
  // the cast alone.
  void send(const std::string& bytes) { (void)!::write(conn_, bytes.data(), bytes.size()); }
  void hang_up() {
    ::close(conn_);
    // Without this the destructor would close the same number again, which may by then belong to
    // another descriptor.
    conn_ = -1;
  }

 private:
  int fd_ = -1, conn_ = -1;
};

TEST(LiveSocket, SnapshotsThenTheFinalOneRepeated) {
  TempDir dir;
  FakeSidecar sidecar(dir / "s.sock");
  WebServer srv({"--socket", (dir / "s.sock").string()});
  sidecar.accept_one();
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  sidecar.send(frame(batch_msg(7, {{0, 0.5}, {1, 2.0}})) + frame(finished_msg(1.5)));
  sidecar.hang_up();  // the source ends; the state stays frozen
  const std::string url = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/ws";
  // Wait until the fold thread has seen the end of the run.
  ASSERT_TRUE(eventually(
      [&] {
        return web_client({url, "snapshots", "--count", "1"}).out.find(R"("finished":true)") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100)));
  const auto r = web_client({url, "snapshots", "--count", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  std::vector<std::string> docs;
  for (size_t i = 0; i < 5; ++i) docs.push_back(lines[i].substr(lines[i].find(' ') + 1));
  EXPECT_EQ(docs[0],
            R"({"project":"","step":7,"phase":"","finished":true,"metrics":[{"id":0,"label":"m0","latest":0.5,)"
            R"("history":[0.5],"steps":[7]},{"id":1,"label":"m1","latest":2.0,"history":[2.0],"steps":[7]}],)"
            R"("alerts":[],"phases":[],"checkpoints":[]})");
  for (const auto& d : docs) EXPECT_EQ(d, docs[0]);
  EXPECT_EQ(lines[5], "closed 1000");  // the server answered the close handshake
  // The ticks come about every 100 ms: five snapshots take well under the
  // client's deadline; the times are shown for the reader, not asserted.
  std::cout << "snapshot arrival times (s):";
  for (size_t i = 0; i < 5; ++i) std::cout << ' ' << lines[i].substr(0, lines[i].find(' '));
  std::cout << '\n';
}

TEST(LiveSocket, PingOriginAndTls) {
  TempDir dir;
  Cert cert;
  WebServer plain({"--run-dir", make_run(dir).string()});
  WebServer tls({"--run-dir", make_run(dir, "r2").string(), "--tls-cert", cert.cert.string(), "--tls-key",
                 cert.key.string()},
                {"ZILK_VIEWER_TOKEN=v w"});
  ASSERT_TRUE(plain.wait_ready()) << plain.err();
  ASSERT_TRUE(tls.wait_ready("https")) << tls.err();
  const std::string host = "127.0.0.1:" + std::to_string(plain.port());
  const std::string ws = "ws://" + host + "/ws";
  EXPECT_EQ(web_client({ws, "ping"}).out, "pong\nclosed 1000\n");
  EXPECT_EQ(web_client({ws, "handshake", "--origin", "http://" + host}).out, "open\n");
  EXPECT_EQ(web_client({ws, "handshake", "--origin", "http://evil.example"}).out, "status 403\n");
  EXPECT_EQ(web_client({ws, "handshake", "--origin", "http://127.0.0.1:1"}).out, "status 403\n");

  const std::string wss = "wss://127.0.0.1:" + std::to_string(tls.port()) + "/ws";
  EXPECT_EQ(web_client({wss, "handshake", "--insecure"}).out, "status 401\n");
  const auto r = web_client({wss + "?token=v+w", "snapshots", "--count", "2", "--insecure"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_NE(lines[0].find(R"("label":"loss","latest":1.5,"history":[2.5,1.5],"steps":[1,2])"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[2], "closed 1000");
}

// A client that never finishes its request headers is hung up on; on a
// kept-alive connection too, where the headers of the next request have the
// same 15 s from their first byte (not the minute of an idle connection).
TEST_F(LiveServer, UnfinishedHeadersTimeOut) {
  WebServer srv({"--run-dir", make_run(dir).string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  // Run beside the other client so that the two waits of about 15 s overlap instead of adding up.
  auto followup = std::async(std::launch::async, [&] { return web_client({srv.url("/"), "slowfollowup"}); });
  EXPECT_EQ(web_client({srv.url("/"), "slowheaders"}).out, "closed by server\n");
  EXPECT_EQ(followup.get().out, "closed by server\n");
}

// A page's close code is echoed when an endpoint may send it, and answered
// as a protocol error when none may (1005, 5000 and above).
TEST(LiveSocket, CloseCodesOutsideTheRangeAreRefused) {
  TempDir dir;
  WebServer srv({"--run-dir", make_run(dir).string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  const std::string url = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/ws";
  struct Case {
    int sent;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{{1000, "close 1000\n"}, {3000, "close 3000\n"}, {4999, "close 4999\n"},
                                         {1005, "close 1002\n"}, {5000, "close 1002\n"}, {65535, "close 1002\n"}}) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(web_client({url, "closecode", "--count", std::to_string(c.sent)}).out, c.answer);
  }
}

// A page that stops reading holds one snapshot in flight, skips ticks and is
// disconnected once its link has taken no byte for a while; others are unaffected.
TEST(LiveSocket, StuckPageIsDisconnected) {
  TempDir dir;
  // 2048 steps of four metrics make each snapshot large, so that a page which does not read soon
  // fills the buffers on the way to it.
  std::string rows;
  for (int step = 0; step < 2048; ++step)
    rows += row(step, R"("a":0.123456789,"b":1.23456789,"c":12.3456789,"d":123.456789)");
  WebServer srv({"--run-dir", write_under(dir.path(), "run/metrics.jsonl", rows).parent_path().string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  const std::string url = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/ws";
  // Returns after the server has hung up. It prints the outcome and then a line whose last word is
  // a byte count.
  const auto stalled = web_client({url, "stall"});
  const auto said = lines_of(stalled.out);
  ASSERT_EQ(said.size(), 2u) << stalled.out << stalled.err;
  EXPECT_EQ(said[0], "closed by server");
  // What the kernel holds for the page stays small (not several snapshots).
  EXPECT_LE(std::stoul(said[1].substr(said[1].rfind(' ') + 1)), 512u * 1024) << said[1];
  // A fresh page is still served after the stuck one: two snapshots and the closing line.
  const auto r = web_client({url, "snapshots", "--count", "2"});
  EXPECT_EQ(lines_of(r.out).size(), 3u) << r.err;
}

// --- Slow links, hostile clients ------------------------------------------------

// The idle time-out these tests give the server, to stay short: the header
// time-out and a live page's stuck time-out follow it down.
const std::string kShortIdle = "ZILK_WEB_IDLE_TIMEOUT_MS=3000";

fs::path make_wide_run(const TempDir& dir) {
  std::string rows;
  for (int step = 0; step < 2048; ++step)
    rows += row(step, R"("a":0.123456789,"b":1.23456789,"c":12.3456789,"d":123.456789)");
  return write_under(dir.path(), "wide/metrics.jsonl", rows).parent_path();
}

// A page on a slow link reading through a small receive buffer: a snapshot
// takes longer than the stuck time-out to reach it, yet it stays connected,
// gets whole snapshots, and the server queues little for it.
TEST(LiveSocket, SlowPageStaysAndQueuesLittle) {
  TempDir dir;
  WebServer srv({"--run-dir", make_wide_run(dir).string()}, {kShortIdle});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  const std::string url = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/ws";
  // This is the length of all the client printed, the time and the closing line included, which is
  // close enough to the snapshot's own size for the check below.
  const auto size = web_client({url, "snapshots", "--count", "1"}).out.size();
  ASSERT_GT(size, 100'000u);  // a snapshot takes over 2.5 s at 40 kB/s
  const auto r = web_client({url, "slowread", "--rate", "40000", "--seconds", "10"});
  const auto said = lines_of(r.out);
  ASSERT_EQ(said.size(), 3u) << r.out << r.err;
  const auto counts = said[0];  // "messages N valid M"
  // "messages " is nine characters long and stoul stops at the next space, so "messages 3 valid 3"
  // gives 3.
  const auto n = std::stoul(counts.substr(9));
  EXPECT_GE(n, 2u) << counts;
  // The line is rebuilt with the same number in both places, so a single message that is not valid
  // makes the two differ.
  EXPECT_EQ(counts, "messages " + std::to_string(n) + " valid " + std::to_string(n));
  EXPECT_LE(std::stoul(said[1].substr(said[1].rfind(' ') + 1)), 512u * 1024) << said[1];
  EXPECT_EQ(said[2], "open");
}

// Large answers over a slow link are written in full, however long they
// take, as long as bytes keep moving: HTTP/1.1 and h2, over TLS.
TEST(SlowLink, LargeAnswerIsWrittenInFull) {
  TempDir dir;
  Cert cert;
  std::string rows;
  // 160,000 steps of eight metrics come to 1,280,000 values.
  for (int step = 0; step < 160'000; ++step) {
    std::string values;
    // Each metric has its own base and grows by a millionth per step, which to_string's six
    // decimals just keep: m3 at step 2 is 3.000002.
    for (int k = 0; k < 8; ++k)
      values += (k ? "," : "") + std::string("\"m") + std::to_string(k) + "\":" + std::to_string(k + step * 1e-6);
    rows += row(step, values);
  }
  const auto prior = write_under(dir.path(), "prior/metrics.jsonl", rows);
  WebServer srv({"--run-dir", make_run(dir).string(), "--compare", prior.string(), "--tls-cert", cert.cert.string(),
                 "--tls-key", cert.key.string()},
                {"ZILK_WEB_IDLE_TIMEOUT_MS=2000"});
  ASSERT_TRUE(srv.wait_ready("https")) << srv.err();
  const auto full = curl({"-k", srv.url("/baseline", "https")});
  // The limit is 15 MiB. At curl's 3M, or 3 MiB a second, such an answer takes at least five
  // seconds, well over twice the idle time-out of 2 s set above.
  ASSERT_GT(full.body.size(), 15u << 20);
  std::vector<std::future<Http>> slow;
  for (const std::string proto : {"--http1.1", "--http2"})
    slow.push_back(std::async(std::launch::async, [&, proto] {
      // proto is captured by value because the loop variable is gone before the download ends; the
      // server outlives the futures and can be captured by reference.
      return curl({"-k", proto, "--max-time", "60", "--limit-rate", "3M", srv.url("/baseline", "https")});
    }));
  for (auto& f : slow) {
    const auto h = f.get();
    EXPECT_EQ(h.code, 200) << h.err;
    // Equal sizes show that the slow answer was not cut short.
    EXPECT_EQ(h.body.size(), full.body.size());
  }
}

// One h2 connection sending a request every second outlives several idle
// time-outs, plain and over TLS; one that falls silent is closed.
TEST(Http2, ConnectionInUseIsKept) {
  TempDir dir;
  Cert cert;
  WebServer plain({"--run-dir", make_run(dir).string()}, {kShortIdle});
  WebServer tls({"--run-dir", make_run(dir, "r2").string(), "--tls-cert", cert.cert.string(), "--tls-key",
                 cert.key.string()},
                {kShortIdle});
  ASSERT_TRUE(plain.wait_ready()) << plain.err();
  ASSERT_TRUE(tls.wait_ready("https")) << tls.err();
  auto h2 = [](const std::string& url, const std::string& every, const std::string& seconds) {
    // The copies are needed: the URLs passed in are temporaries that end with the calling
    // statement, long before the client does.
    return std::async(std::launch::async, [=] {
      return run_process({"/usr/bin/python3", ZILK_SOURCE_DIR "/tests/web/h2_client.py", url, "--every", every,
                          "--for", seconds, "--insecure"});
    });
  };
  // Twelve seconds are four idle time-outs of 3 s, and a request each second keeps starting the
  // wait anew.
  auto busy_plain = h2(plain.url("/healthz"), "1", "12");
  auto busy_tls = h2(tls.url("/healthz", "https"), "1", "12");
  // Five seconds between requests exceed the 3 s time-out, so the connection is gone before the
  // second one.
  auto silent = h2(plain.url("/healthz"), "5", "8");
  for (auto* f : {&busy_plain, &busy_tls}) {
    const auto r = f->get();
    EXPECT_TRUE(r.out.starts_with("answered ")) << r.out << r.err;
  }
  const auto r = silent.get();
  EXPECT_TRUE(r.out.starts_with("lost after ")) << r.out << r.err;
}

// Sends `bytes` on a new connection and reads until the server closes it;
// all it answered.
std::string raw_answer(uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "no connection";
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, bytes.data(), bytes.size());
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

// The status codes of the answers to `bytes`, in order.
std::vector<std::string> raw_exchange(uint16_t port, const std::string& bytes) {
  const std::string got = raw_answer(port, bytes);
  if (got == "no connection") return {got};
  std::vector<std::string> codes;
  for (size_t at = 0; (at = got.find("HTTP/1.", at)) != std::string::npos; at += 9)
    if (at == 0 || got.compare(at - 2, 2, "\r\n") == 0 || got.compare(at - 2, 2, "ok") == 0)
      codes.push_back(got.substr(at + 9, 3));
  return codes;
}

// Malformed requests are answered (400, 505 for the version) and the
// connection closed, instead of being dropped without a word.
TEST_F(LiveServer, MalformedRequestsAreAnswered) {
  using namespace std::string_literals;
  WebServer srv({"--run-dir", make_run(dir).string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  const std::string port = std::to_string(srv.port());
  // Asks the server to close after its answer, so raw_exchange need not wait for its time-out. It
  // also holds the blank line that ends the headers, so it must come last.
  const std::string end = "Connection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> codes;
  };
  const std::vector<Case> cases = {
      {"well formed", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + end, {"200"}},
      {"NUL in a value", "GET /healthz HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n"s + end, {"400"}},
      {"control byte", "GET /healthz HTTP/1.1\r\nHost: x\r\nX: a\x01" "b\r\n" + end, {"400"}},
      {"bare LF lines", "GET /healthz HTTP/1.1\nHost: x\nConnection: close\n\n", {"400"}},
      {"one bare LF", "GET /healthz HTTP/1.1\r\nHost: x\nX: y\r\n" + end, {"400"}},
      {"bare CR", "GET /healthz HTTP/1.1\rHost: x\r\n" + end, {"400"}},
      {"obs-fold", "GET /healthz HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n" + end, {"400"}},
      {"space before colon", "GET /healthz HTTP/1.1\r\nHost : x\r\n" + end, {"400"}},
      {"bad method", "G(T /healthz HTTP/1.1\r\nHost: x\r\n" + end, {"400"}},
      {"no Host", "GET /healthz HTTP/1.1\r\n" + end, {"400"}},
      {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n" + end, {"400"}},
      {"Content-Length and Transfer-Encoding",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n" + end, {"400"}},
      {"two Content-Lengths", "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n" + end,
       {"400"}},
      {"HTTP/2.0 request line", "GET /healthz HTTP/2.0\r\nHost: x\r\n" + end, {"505"}},
      {"HTTP/1.2", "GET /healthz HTTP/1.2\r\nHost: x\r\n" + end, {"505"}},
      {"not HTTP", "GET /healthz FOO/1.1\r\nHost: x\r\n" + end, {"505"}},
      {"a body", "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n" + end + "hello", {"413"}},
      {"HTTP/1.0 needs no Host", "GET /healthz HTTP/1.0\r\n\r\n", {"200"}},
      {"absolute form", "GET http://127.0.0.1:" + port + "/baseline?x=1 HTTP/1.1\r\nHost: evil.example\r\n" + end,
       {"200"}},
      {"absolute form, foreign name", "GET http://evil.example/baseline HTTP/1.1\r\nHost: 127.0.0.1\r\n" + end,
       {"421"}},
      {"empty lines first, then two requests",
       "\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /baseline HTTP/1.1\r\nHost: localhost\r\n" + end,
       {"200", "200"}},
      {"good then bad", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\nHost: x\n\n", {"200", "400"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a connection of its own, so one that was closed cannot affect the next.
    EXPECT_EQ(raw_exchange(srv.port(), c.request), c.codes);
  }
  EXPECT_EQ(curl({srv.url("/healthz")}).code, 200);
}

// The bytes of HTTP/1.x answers: status line, the server's headers,
// whether the connection is kept (HTTP/1.0 keeps it only when asked, 1.1
// unless told), the length of the body even for HEAD, which gets none.
TEST_F(LiveServer, AnswersOnTheWire) {
  WebServer srv({"--run-dir", make_run(dir).string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  const std::string ok =
      "HTTP/1.1 200 OK\r\nServer: zilk\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok";
  const std::string ok_closing = "HTTP/1.1 200 OK\r\nServer: zilk\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                 "Connection: close\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* name;
    std::string request, answer;
  };
  const std::vector<Case> cases = {
      {"kept, then closed",
       "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       ok + ok_closing},
      {"HEAD", "HEAD /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       ok_closing.substr(0, ok_closing.size() - 2)},
      {"HTTP/1.0 kept when asked",
       "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /healthz HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nServer: zilk\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n"
       "Content-Length: 2\r\n\r\nok"
       "HTTP/1.0 200 OK\r\nServer: zilk\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok"},
      {"405", "DELETE /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nServer: zilk\r\nAllow: GET, HEAD\r\nConnection: close\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"malformed", "GET /healthz HTTP/1.1\nHost: x\n\n",
       "HTTP/1.1 400 Bad Request\r\nServer: zilk\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw_answer(srv.port(), c.request), c.answer);
  }
}

// DNS rebinding: a page of another site reaching the loopback server under
// a name it controls gets 421, whatever the Origin; IP literals, localhost,
// the machine's names and --allowed-host names are served.
TEST(HostCheck, OnlyKnownNamesAreServed) {
  TempDir dir;
  // The second name is given in mixed case and asked for in lower case below, and the first the
  // other way round, so case is ignored on both sides.
  WebServer srv({"--run-dir", make_run(dir).string(), "--allowed-host", "dash.example.org", "--allowed-host",
                 "Other.Example"});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  const std::string port = std::to_string(srv.port());
  // The zeroed buffer and the size one short keep the name terminated even if it is cut.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  struct Case {
    std::string host;
    int code;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, 200},
      {"127.0.0.1", 200},
      {"10.1.2.3:80", 200},
      {"[::1]:" + port, 200},
      {"[::1]", 200},
      {"localhost:" + port, 200},
      {"LocalHost.", 200},
      {std::string(name) + ":" + port, 200},
      {"dash.example.org:" + port, 200},
      {"DASH.example.org.", 200},
      {"other.example", 200},
      {"evil.example:" + port, 421},
      {"evil.example", 421},
      {"127.0.0.1.evil.example", 421},
      {"localhost.evil.example", 421},
      {"sub.dash.example.org", 421},
      {"[::1", 421},
      {"[evil.example]:80", 421},
      {"localhost:http", 421},
  };
  for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(proto + " " + c.host);
      for (const std::string path : {"/", "/baseline"}) {
        // The Origin always agrees with the Host, so a refusal can come from the Host check alone.
        // Over HTTP/2 curl sends the given Host as the :authority field.
        const auto h = curl({proto, "-H", "Host: " + c.host, "-H", "Origin: http://" + c.host, srv.url(path)});
        EXPECT_EQ(h.code, c.code) << path;
      }
    }
    // The health probe answers whatever name it is reached by.
    EXPECT_EQ(curl({proto, "-H", "Host: evil.example", srv.url("/healthz")}).code, 200);
  }
  // The live socket too, and its Origin must match in scheme as well.
  const std::string ws = "ws://127.0.0.1:" + port + "/ws";
  // Does the WebSocket handshake by hand so that Host and Origin can be set freely. A successful
  // upgrade leaves the connection open, so --max-time ends curl after three seconds; the 101 is
  // reported all the same.
  auto upgrade = [&](const std::string& host, const std::string& origin) {
    return curl({"--http1.1", "-H", "Host: " + host, "-H", "Origin: " + origin, "-H", "Connection: Upgrade", "-H",
                 "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "--max-time", "3", srv.url("/ws")})
        .code;
  };
  // Origin and Host agree here, yet the answer is 421 and not 403: the Host is judged first.
  EXPECT_EQ(upgrade("evil.example:" + port, "http://evil.example:" + port), 421);
  EXPECT_EQ(upgrade("127.0.0.1:" + port, "http://127.0.0.1:" + port), 101);
  EXPECT_EQ(upgrade("127.0.0.1:" + port, "https://127.0.0.1:" + port), 403);
  EXPECT_EQ(web_client({ws, "handshake", "--origin", "https://127.0.0.1:" + port}).out, "status 403\n");
}

// The I/O threads follow the processors the server may run on, not the
// machine's: one per processor of its affinity mask.
TEST(Threads, FollowTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 3; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
  TempDir dir;
  for (const size_t k : {size_t{1}, cpus.size()}) {
    std::string list;
    for (size_t i = 0; i < k; ++i) list += (i ? "," : "") + std::to_string(cpus[i]);
    SCOPED_TRACE("taskset -c " + list);
    WebServer srv({"--run-dir", make_run(dir, "r" + std::to_string(k)).string()}, {}, {"/usr/bin/taskset", "-c", list});
    ASSERT_TRUE(srv.wait_ready()) << srv.err();
    size_t io = 0;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(srv.pid()) + "/task"))
      io += read_text(t.path() / "comm") == "zilk-web-io\n";
    EXPECT_EQ(io, k);
  }
}

// Query parameters that do not parse are refused, naming the parameter,
// instead of being dropped (which gave the largest answer); a 405 names
// the methods a route takes.
TEST_F(LiveServer, ParametersAreValidated) {
  WebServer srv({"--run-dir", make_run(dir).string()});
  const auto logs = dir / "logs";
  make_logdir_run(logs, "a", 1, row(0, R"("loss":1)") + row(1, R"("loss":0.5)"));
  WebServer project({"--project", logs.string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  ASSERT_TRUE(project.wait_ready()) << project.err();
  struct Case {
    bool live;
    std::string target;
    int code;
    std::string body;  // of a 400
  };
  const std::vector<Case> cases = {
      {true, "/history?id=0", 200, ""},
      {true, "/history?id=0&from=1&to=2&points=10", 200, ""},
      {true, "/history?id=0&from=%31", 200, ""},  // percent-encoded digits
      {true, "/history?id=9", 404, ""},
      {true, "/history", 400, "id: missing (the metric's id)\n"},
      {true, "/history?id=x", 400, "id: \"x\" is not a whole number\n"},
      {true, "/history?id=70000", 400, "id: 70000 is out of range (at most 65535)\n"},
      {true, "/history?id=0&points=abc", 400, "points: \"abc\" is not a whole number\n"},
      {true, "/history?id=0&points=-1", 400, "points: \"-1\" is not a whole number\n"},
      {true, "/history?id=0&points=", 400, "points: \"\" is not a whole number\n"},
      {true, "/history?id=0&points=99999999", 400, "points: 99999999 is out of range (at most 1048576)\n"},
      {true, "/history?id=0&from=1e3", 400, "from: \"1e3\" is not a whole number\n"},
      {true, "/history?id=0&from=NaN", 400, "from: \"NaN\" is not a whole number\n"},
      {true, "/history?id=0&from=0x10", 400, "from: \"0x10\" is not a whole number\n"},
      {true, "/history?id=0&to=+5", 400, "to: \" 5\" is not a whole number\n"},
      {true, "/history?id=0&to=99999999999999999999", 400,
       "to: 99999999999999999999 is out of range (at most 18446744073709551615)\n"},
      {false, "/project?metric=loss&points=100", 200, ""},
      {false, "/project?metric=loss&points=0", 400, "points: 0 is out of range (1 to 8192)\n"},
      {false, "/project?metric=loss&points=1.5", 400, "points: \"1.5\" is not a whole number\n"},
      {false, "/project?points=-3", 400, "points: \"-3\" is not a whole number\n"},  // without a metric too
      {false, "/series?run=a&metric=loss&from=0&to=1&points=5", 200, ""},
      {false, "/series?metric=loss", 400, "run: missing (the run's name)\n"},
      {false, "/series?run=a", 400, "metric: missing (the metric's name)\n"},
      {false, "/series?run=a&metric=loss&from=-3", 400, "from: \"-3\" is not a whole number\n"},
      {false, "/series?run=a&metric=loss&points=x", 400, "points: \"x\" is not a whole number\n"},
  };
  for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(proto + " " + c.target);
      const auto h = curl({proto, (c.live ? srv : project).url(c.target)});
      EXPECT_EQ(h.code, c.code) << h.body;
      if (c.code == 400) {
        EXPECT_EQ(h.body, c.body);
        EXPECT_EQ(h.content_type, "text/plain; charset=utf-8");
      }
    }
    const auto r = run_process({"/usr/bin/curl", "-sS", proto, "-X", "POST", "-D", "-", "-o", "/dev/null",
                                srv.url("/baseline")});
    EXPECT_TRUE(r.out.find(" 405") != std::string::npos) << r.out;
    const bool allow = r.out.find("Allow: GET, HEAD\r\n") != std::string::npos ||
                       r.out.find("allow: GET, HEAD\r\n") != std::string::npos;
    EXPECT_TRUE(allow) << r.out;
  }
}

// Under a low descriptor limit, 200 held connections neither stop the
// server answering nor make its accept loop spin; the soft limit is raised
// to the hard one at start.
TEST(Descriptors, CapShedsTheOldestAndDoesNotSpin) {
  TempDir dir;
  WebServer low({"--run-dir", make_run(dir).string()}, {},
                {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\""});
  WebServer soft({"--run-dir", make_run(dir, "r2").string()}, {},
                 {"/bin/sh", "-c", "ulimit -Sn 64 && exec \"$0\" \"$@\""});
  ASSERT_TRUE(low.wait_ready()) << low.err();
  ASSERT_TRUE(soft.wait_ready()) << soft.err();
  // The soft limit of the second server is its hard limit again.
  const auto limits = read_text("/proc/" + std::to_string(soft.pid()) + "/limits");
  const auto line = limits.substr(limits.find("Max open files"));
  std::istringstream words(line.substr(std::string("Max open files").size()));
  std::string soft_limit, hard_limit;
  words >> soft_limit >> hard_limit;
  EXPECT_EQ(soft_limit, hard_limit) << line.substr(0, line.find('\n'));

  std::vector<int> held;
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(low.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    held.push_back(fd);
  }
  auto cpu_ticks = [&] {
    std::istringstream stat(read_text("/proc/" + std::to_string(low.pid()) + "/stat"));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);
    return ticks;
  };
  // The connections the server has closed, seen without reading from them.
  auto shed = [&] {
    int closed = 0;
    for (const int fd : held) {
      char c;
      if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++closed;
    }
    return closed;
  };
  // The oldest idle connections are shed to make room; once they are, the
  // burst has been taken in.
  EXPECT_TRUE(eventually([&] { return shed() >= 150; })) << shed() << " of 200 closed";
  // Then a time with nothing to do, over which the server's CPU is measured.
  const long before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long used = cpu_ticks() - before;
  std::cout << "CPU used in 3 s with 200 connections held under ulimit -n 64: " << used << " ticks\n";
  EXPECT_LT(used, 30);  // idle, it uses next to none; a spinning accept loop, a good part of a core
  const auto h = curl({low.url("/healthz")});
  EXPECT_EQ(h.code, 200) << h.err;
  EXPECT_EQ(h.body, "ok");
  for (const int fd : held) ::close(fd);
}

}  // namespace
}  // namespace server_test
}  // namespace zilk::testing
