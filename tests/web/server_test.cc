// The dashboards over real sockets: curl (HTTP/1.1, h2c, TLS with ALPN),
// openssl s_client, and a Python WebSocket client.
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstring>

#include "test_util.h"
#include "web/pages.h"
#include "web_test_util.h"

namespace zilk::testing {
namespace {

namespace fs = std::filesystem;

std::string row(uint64_t step, const std::string& values) {
  return R"({"step":)" + std::to_string(step) + R"(,"epoch":0,"phase":"TRAIN","values":{)" + values + "}}\n";
}

// A run directory with two samples of "loss".
fs::path make_run(const TempDir& dir, const std::string& name = "run") {
  return write_under(dir.path(), name + "/metrics.jsonl", row(1, R"("loss":2.5)") + row(2, R"("loss":1.5)"))
      .parent_path();
}

void make_logdir_run(const fs::path& logs, const std::string& name, double start, const std::string& metrics) {
  write_under(logs, name + "/run.meta",
              "{\n  \"run_id\": \"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50\",\n  \"project\": \"zp\",\n"
              "  \"start_time_secs\": " + std::to_string(start) + ",\n  \"mode\": \"file\"\n}");
  if (!metrics.empty()) write_under(logs, name + "/metrics.jsonl", metrics);
}

// A self-signed certificate made by the real openssl tool.
struct Cert {
  TempDir dir;
  fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  Cert() {
    const auto r = run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                                cert.string(), "-days", "2", "-subj", "/CN=localhost"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

ProcResult web_client(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", ZILK_SOURCE_DIR "/tests/web/web_client.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

class LiveServer : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(LiveServer, RoutesOverHttp1AndH2c) {
  WebServer srv({"--run-dir", make_run(dir).string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  EXPECT_EQ(srv.err(), "zilk web on http://127.0.0.1:" + std::to_string(srv.port()) + "\n");
  for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(proto);
    struct Case {
      std::string path;
      int code;
      std::string type, body;
    };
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
    const auto v = run_process({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_version} %{content_type}",
                                proto, srv.url("/healthz")});
    EXPECT_EQ(v.out, std::string(proto == "--http1.1" ? "1.1" : "2") + " text/plain; charset=utf-8");
  }
}

TEST_F(LiveServer, RefusesBodiesAndOversizedHeaders) {
  WebServer srv({"--run-dir", make_run(dir).string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  EXPECT_EQ(curl({"--http1.1", "-d", "hello", srv.url("/healthz")}).code, 413);
  EXPECT_EQ(curl({"--http2-prior-knowledge", "-d", "hello", srv.url("/healthz")}).code, 413);
  EXPECT_EQ(curl({"--http1.1", "-H", "X-Big: " + std::string(20000, 'a'), srv.url("/healthz")}).code, 431);
  // The server is still fine afterwards.
  EXPECT_EQ(curl({srv.url("/healthz")}).code, 200);
}

TEST_F(LiveServer, BaselineFromCompare) {
  const auto prior = write_under(dir.path(), "prior/metrics.jsonl", row(0, R"("loss":3.0)") + row(5, R"("loss":2)"));
  WebServer srv({"--run-dir", make_run(dir).string(), "--compare", prior.string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  const auto h = curl({srv.url("/baseline")});
  EXPECT_EQ(h.body, R"({"metrics":[{"label":"loss","steps":[0,5],"values":[3.0,2.0]}]})");
}

TEST_F(LiveServer, TlsWithAlpn) {
  Cert cert;
  WebServer srv({"--run-dir", make_run(dir).string(), "--tls-cert", cert.cert.string(), "--tls-key",
                 cert.key.string(), "--auth-token", "adm"});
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
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_EQ(curl({"--max-time", "5", srv.url("/healthz")}).code, 0);
}

// The access matrix of both dashboards, over the wire.
TEST(AccessMatrix, LiveAndProject) {
  TempDir dir;
  make_logdir_run(dir / "logs", "a", 1, row(0, R"("loss":1)"));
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
      {"lower-case scheme", "/", {"-H", "Authorization: bearer adm1n"}, 401, 401},
      {"header beats query", "/?token=adm1n", {"-H", "Authorization: Bearer nope"}, 401, 401},
      {"first token counts", "/?a=1&token=nope&token=adm1n", {}, 401, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto* srv : {&live, &project}) {
      auto args = c.auth;
      args.push_back(srv->url(c.path));
      const auto h = curl(args);
      EXPECT_EQ(h.code, srv == &live ? c.live : c.project) << (srv == &live ? "live" : "project");
      if (h.code == 401 || h.code == 403) {
        EXPECT_EQ(h.body, "");
      }
    }
  }
  // 401/403 carry no WWW-Authenticate.
  const auto r = run_process({"/usr/bin/curl", "-sS", "-D", "-", "-o", "/dev/null", live.url("/")});
  EXPECT_EQ(r.out.find("WWW-Authenticate"), std::string::npos);
  EXPECT_EQ(r.out.find("www-authenticate"), std::string::npos);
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
            R"({"runs":[{"name":"new","metrics":[]},{"name":"old","metrics":[{"label":"loss","steps":[0,1],)"
            R"("values":[1.0,0.5]}]}]})");
  EXPECT_EQ(curl({"--http2-prior-knowledge", srv.url("/")}).body, std::string(web::project_page()));
  EXPECT_EQ(curl({srv.url("/ws")}).code, 404);

  TempDir empty;
  WebServer none({"--project", empty.path().string()});
  ASSERT_TRUE(none.wait_ready()) << none.err();
  EXPECT_EQ(curl({none.url("/project")}).body, R"({"runs":[]})");
}

// --- The live socket ---------------------------------------------------------

// A sidecar-style socket: accepts zilk's connection and sends it frames.
class FakeSidecar {
 public:
  explicit FakeSidecar(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
  }
  ~FakeSidecar() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  void accept_one() { conn_ = ::accept(fd_, nullptr, nullptr); }
  void send(const std::string& bytes) { (void)!::write(conn_, bytes.data(), bytes.size()); }
  void hang_up() {
    ::close(conn_);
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
  // Wait (generously) until the fold thread has seen the end of the run.
  bool finished = false;
  for (int i = 0; i < 100 && !finished; ++i) {
    const auto r = web_client({url, "snapshots", "--count", "1"});
    finished = r.out.find(R"("finished":true)") != std::string::npos;
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(finished);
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
                 cert.key.string(), "--viewer-token", "v w"});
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

// A client that never finishes its request headers is hung up on.
TEST_F(LiveServer, UnfinishedHeadersTimeOut) {
  WebServer srv({"--run-dir", make_run(dir).string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  EXPECT_EQ(web_client({srv.url("/"), "slowheaders"}).out, "closed by server\n");
}

// A page that stops reading holds one snapshot in flight, skips ticks and is
// disconnected after a few seconds without progress; others are unaffected.
TEST(LiveSocket, StuckPageIsDisconnected) {
  TempDir dir;
  std::string rows;
  for (int step = 0; step < 2048; ++step)
    rows += row(step, R"("a":0.123456789,"b":1.23456789,"c":12.3456789,"d":123.456789)");
  WebServer srv({"--run-dir", write_under(dir.path(), "run/metrics.jsonl", rows).parent_path().string()});
  ASSERT_TRUE(srv.wait_ready()) << srv.err();
  const std::string url = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/ws";
  const auto stalled = web_client({url, "stall"});
  EXPECT_EQ(stalled.out, "closed by server\n") << stalled.err;
  const auto r = web_client({url, "snapshots", "--count", "2"});
  EXPECT_EQ(lines_of(r.out).size(), 3u) << r.err;
}

}  // namespace
}  // namespace zilk::testing
