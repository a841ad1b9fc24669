// Running a real `zilk web` in the background and talking to it with real
// clients (curl, openssl, a Python WebSocket client).
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "test_util.h"

namespace zilk::testing {

// A free loopback TCP port (bound and released; good enough on a test box).
inline uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Http {
  int code = 0;  // 0: no answer
  std::string content_type;
  std::string body;
  std::string err;
};

// curl with `args`, returning the status and the body.
inline Http curl(std::vector<std::string> args) {
  TempDir tmp;
  const auto body = tmp / "body";
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "-o", body.string(), "-w",
                                   "%{http_code} %{content_type}"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run_process(argv);
  Http h;
  h.code = std::atoi(r.out.c_str());
  if (const auto sp = r.out.find(' '); sp != std::string::npos) h.content_type = r.out.substr(sp + 1);
  h.body = read_text(body);
  h.err = r.err;
  return h;
}

// `zilk web ...` running in the background, stopped with SIGTERM.
class WebServer {
 public:
  // `launcher` (e.g. a shell that lowers a limit, then execs "$0" "$@")
  // starts the program when given.
  WebServer(std::vector<std::string> args, std::vector<std::string> extra_env = {},
            std::vector<std::string> launcher = {})
      : port_(free_port()) {
    args.insert(args.begin(), {ZILK_EXE, "web"});
    const auto given = std::find(args.begin(), args.end(), "--port");
    if (given == args.end()) {
      args.push_back("--port");
      args.push_back(std::to_string(port_));
    } else if (given + 1 != args.end()) {
      port_ = static_cast<uint16_t>(std::atoi((given + 1)->c_str()));
    }
    err_path_ = dir_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("ZILK_AUTH_TOKEN=") || v.starts_with("ZILK_VIEWER_TOKEN=")) continue;
      env.emplace_back(*e);
    }
    for (auto& e : extra_env) env.push_back(e);
    args.insert(args.begin(), launcher.begin(), launcher.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~WebServer() { stop(); }

  // Waits (generously) until the server answers on its port, or has exited.
  bool wait_ready(const std::string& scheme = "http") {
    bool ready = false;
    eventually(
        [&] {
          ready = !exited() && curl({"-k", "--max-time", "2", url("/healthz", scheme)}).code == 200;
          return ready || exited();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    return ready;
  }
  // Waits for the process to end by itself; its exit status.
  int wait_exit() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string err() const { return read_text(err_path_); }
  int status() const { return status_; }

 private:
  TempDir dir_;
  uint16_t port_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace zilk::testing
