// A real terminal for dashboard tests: a command run inside a detached tmux
// session on a private tmux server, keys sent to it, its screen read back.
//
// The command runs under /bin/sh; after it ends the shell records its exit
// status and the terminal settings (stty -g) in files, then waits, so the
// screen left behind can still be read.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace zilk::testing {

class TmuxSession {
 public:
  // `command` is shell text; the session is `width` x `height`.
  TmuxSession(const std::string& command, int width = 100, int height = 30) {
    // The temporary directory's unique name doubles as the tmux server's.
    socket_ = dir_.path().filename().string();
    const std::string script = "stty -g > " + (dir_ / "stty.before").string() + "; " + command +
                               "; echo $? > " + (dir_ / "status.tmp").string() + "; stty -g > " +
                               (dir_ / "stty.after").string() + "; mv " +
                               (dir_ / "status.tmp").string() + " " +
                               (dir_ / "status").string() + "; sleep 600";
    write_text(dir_ / "run.sh", script);
    tmux({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height), "-s",
          "t", "/bin/sh " + (dir_ / "run.sh").string()});
  }
  ~TmuxSession() { tmux({"kill-server"}); }

  std::string screen() const { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
  // The screen with its colours as escape sequences.
  std::string screen_with_escapes() const { return tmux({"capture-pane", "-p", "-e", "-t", "t"}).out; }
  std::vector<std::string> screen_rows() const {
    std::vector<std::string> rows;
    std::string s = screen();
    size_t i = 0;
    while (i < s.size()) {
      size_t e = s.find('\n', i);
      if (e == std::string::npos) e = s.size();
      rows.push_back(s.substr(i, e - i));
      i = e + 1;
    }
    return rows;
  }
  // Keys in tmux's send-keys notation ("q", "Escape", "C-c").
  void send_keys(const std::string& keys) const { tmux({"send-keys", "-t", "t", keys}); }
  void resize(int width, int height) const {
    tmux({"resize-window", "-t", "t", "-x", std::to_string(width), "-y", std::to_string(height)});
  }
  bool alternate_screen_on() const {
    return tmux({"display-message", "-p", "-t", "t", "#{alternate_on}"}).out.rfind("1", 0) == 0;
  }
  // The pid of the command's process: the child of the pane's shell.
  int command_pid() const {
    const std::string shell = tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}).out;
    const auto r = run_process({"/usr/bin/pgrep", "-P", std::to_string(std::stoi(shell))});
    return r.status == 0 ? std::stoi(r.out) : -1;
  }

  // Whether `text` is on the screen within `seconds` (the screen is read
  // every 50 ms: each look runs tmux).
  bool screen_has(const std::string& text, double seconds = 10) const {
    return eventually([&] { return screen().find(text) != std::string::npos; }, limit(seconds), kLookEvery);
  }
  // The command's exit status once it has ended, else -1 after `seconds`.
  int wait_exit(double seconds = 10) const {
    int status = -1;
    eventually(
        [&] {
          if (!std::filesystem::exists(dir_ / "status")) return false;
          status = std::stoi(read_text(dir_ / "status"));
          return true;
        },
        limit(seconds), kLookEvery);
    return status;
  }
  bool terminal_settings_restored() const {
    return read_text(dir_ / "stty.before") == read_text(dir_ / "stty.after");
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  ProcResult tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/tmux", "-L", socket_});
    return run_process(args);
  }
  static constexpr std::chrono::milliseconds kLookEvery{50};
  static std::chrono::milliseconds limit(double seconds) {
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  }
  TempDir dir_;
  std::string socket_;
};

}  // namespace zilk::testing
