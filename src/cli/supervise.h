// Process supervision for the wrapper: starting a child with a given
// signal mask, waiting for and reaping it, forwarding the wrapper's stop
// signals to the training command, and describing how a child ended.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zilk::cli {

// Rendered like "exit status: 2" or "signal: 9 (SIGKILL)".
std::string describe_status(int status);

// Starts `argv` as a child (the program looked up on PATH when `search`)
// with the signal mask `mask`; returns 0 and sets `pid`, or the errno of the
// failure.
// `keep_fd`, when not -1, is handed to the child as descriptor kChildFd.
int spawn(const std::vector<std::string>& argv, char** envp, bool search, const sigset_t& mask, pid_t& pid,
          int keep_fd = -1);
inline constexpr int kChildFd = 3;

// Non-blocking: the child's wait status once it has exited.
std::optional<int> try_wait(pid_t pid);
// Blocking: the child's wait status.
int wait_for(pid_t pid);
void kill_and_reap(pid_t pid);
// Polls for the child's end up to `attempts` times, 50 ms apart; true once
// reaped.
bool reap_within(pid_t pid, int attempts);
// Asks a child to end with SIGTERM; one that does not end within
// `attempts` polls is killed.
void stop_child(pid_t pid, int attempts);

// The wrapper's stop signals (SIGTERM, SIGINT, SIGHUP): recorded, and
// forwarded to the training command once it runs. Installed for the
// wrapper's whole life; children start with the default dispositions.
void install_forwarding();
sigset_t forwarded_signals();
// The last stop signal received, 0 if none.
int received_signal();
// The children stop signals are forwarded to (0: none): the training
// command, and the engine, which then lets the training's last events in
// before it ends (as under a job-wide signal).
void forward_to(pid_t training, pid_t engine = 0);

}  // namespace zilk::cli
