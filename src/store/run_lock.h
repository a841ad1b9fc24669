// One recorder at a time for a run directory: a lock its recorder holds for
// the life of an attempt, so that a second resume of a run, or a requeued job
// while the first attempt still records, is refused instead of interleaving
// two writers in one file.
//
// The lock is an open-file-description lock (F_OFD_SETLK) on the run's
// `recorder.lock`: the kernel lets go of it when the holder's descriptor is
// closed or its process dies, so a crashed recorder leaves nothing to clean
// up, and network file systems that pass locks on (NFS) show it to every
// host that shares the directory. The file names the holder, "<pid>
// <host>", for the message that refuses a second recorder.
//
// Move-only; the lock goes with the value.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/fd.h"

namespace zilk::store {

inline constexpr std::string_view kRunLockFile = "recorder.lock";

class RunLock {
 public:
  RunLock() = default;
  // Takes the lock of the run directory `run_dir` for this process. Fails
  // when another recorder holds it ("run <dir> is being recorded by process
  // <pid> on <host>"), or when the lock file cannot be made or locked (the
  // error names it).
  static core::Result<RunLock> acquire(const std::filesystem::path& run_dir);

  bool held() const { return static_cast<bool>(fd_); }
  // Whether some recorder holds the lock of `run_dir` now.
  static bool taken(const std::filesystem::path& run_dir);

 private:
  explicit RunLock(core::Fd fd) : fd_(std::move(fd)) {}
  core::Fd fd_;
};

}  // namespace zilk::store
