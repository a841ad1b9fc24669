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
// The lock is on the file's first byte. Its holder then writes its line
// and, once the line is there, locks the second byte too: until then the
// file may still hold an earlier holder's line, or part of its own, so a
// process refused the lock reads the holder's name only once the second
// byte is locked (waiting up to kNamedWithin for it; a holder that takes
// longer is "another process"). A lock of the whole file, as older versions
// take it, covers both.
//
// Move-only; the lock goes with the value.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/fd.h"

namespace zilk::store {

inline constexpr std::string_view kRunLockFile = "recorder.lock";
inline constexpr std::chrono::milliseconds kNamedWithin{1000};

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
