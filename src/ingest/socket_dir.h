// Private directories for engines' sockets: one for each engine that
// `zilk slurm-wrap` starts, under the temporary directory, so that no other
// user or task can take or pre-create its socket.
//
// Layout: <base>/zilk-<name>-XXXXXX/ (mode 0700, the user's own), holding
//   owner.lock         locked (flock, exclusive) for as long as the
//                      directory's owner lives: the process that made it
//                      and the processes it hands the descriptor to (its
//                      engine); it is in place only once locked
//   engine.sock        the engine's socket
//   engine.sock.lock   the engine's claim on it (ingest/socket.h)
// A directory whose owner.lock can be locked has lost its owner (killed
// before it could remove it): it is abandoned, and the next directory made
// under the same base removes it first. One that holds anything else, or no
// owner.lock (made by an older version), is left alone; so are other
// users' directories.
//
// A socket's path holds at most kMaxSocketPath bytes. When the socket's path
// under the base would be longer (a long $TMPDIR: per-job scratch paths),
// the directory is made under /tmp instead.
//
// Thread safety: free functions, no shared state.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace zilk::ingest {

// The longest path a Unix socket binds at: sun_path less its NUL.
inline constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
// Where a directory goes when its base is too long for a socket path.
inline constexpr std::string_view kShortSocketBase = "/tmp";

struct SocketDir {
  std::filesystem::path dir;
  std::filesystem::path socket;  // dir / "engine.sock", not yet bound
  // The locked owner.lock, close-on-exec: the directory is the holder's
  // while it (or a copy a child inherited) is open.
  core::Fd owner;
  // The base asked for, when the directory had to go under
  // kShortSocketBase instead.
  std::optional<std::filesystem::path> moved_from;
};

// Makes a directory for one engine's socket under `base` (or under
// kShortSocketBase, see above), after removing the abandoned ones there.
// `name` names it after its task ("<job>-<step>-<task>"); characters other
// than letters, digits, '.', '_' and '-' become '_', and it is cut short
// where the socket's path would not fit otherwise. An Io error names the
// base that could not take it.
core::Result<SocketDir> make_socket_dir(const std::filesystem::path& base, std::string_view name);

// Removes the directory and all it holds, then lets the lock go; nothing
// is reported (it is gone, or cannot be removed).
void remove_socket_dir(SocketDir& d);

// Removes the abandoned directories under `base`; how many went.
size_t remove_abandoned_socket_dirs(const std::filesystem::path& base);

}  // namespace zilk::ingest
