// What a listing of a log directory on a network file system remembers of
// its finished runs, so that the next listing reads each of them with one
// stat instead of a handful of file reads (on such a file system every read
// waits a round trip, and there are many thousands of runs).
//
// A run is remembered with its directory's stamp (modification time, inode,
// device). Anything added to, removed from or renamed into a run directory
// changes the stamp: a continued run removes its summary, a recorder renames
// every heartbeat and summary into place. So a remembered run is read again
// as soon as a recorder touches it; only a file rewritten in place by hand
// goes unseen. Nothing is remembered of runs still going, or of runs that
// gave a warning (they are read, and warned about, every time).
//
// The memory is one file per log directory in the user's own cache
// directory ($XDG_CACHE_HOME/zilk, else $HOME/.cache/zilk), replaced whole
// after a listing. A file that is missing, does not read, or was written
// for another directory or by another version counts as no memory; one
// that cannot be written is simply not kept. Not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "store/runs.h"

namespace zilk::store {

// A directory's stamp, as its stat gives it.
struct DirStamp {
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  friend bool operator==(const DirStamp&, const DirStamp&) = default;
};
// The stamp of the directory at `dir` (following a link to it), if it is one.
std::optional<DirStamp> dir_stamp(const std::filesystem::path& dir);

class ListingCache {
 public:
  // The memory of `log_dir`'s listings; empty when there is none (or no
  // cache directory).
  static ListingCache load(const std::filesystem::path& log_dir);

  // The run remembered for the directory named `dir` with this stamp.
  const RunInfo* find(const std::string& dir, const DirStamp& stamp) const;
  // Remembers a finished run for the next listing.
  void keep(const std::string& dir, const DirStamp& stamp, const RunInfo& run);
  // Writes what was kept, replacing the memory; best effort.
  void save() const;

 private:
  struct Entry {
    DirStamp stamp;
    RunInfo run;
  };
  std::filesystem::path file_;  // empty: nothing is kept
  std::string log_dir_;
  std::unordered_map<std::string, Entry> found_, kept_;
};

}  // namespace zilk::store
