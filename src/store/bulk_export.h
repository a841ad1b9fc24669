// CSV export of many runs at once, on top of the single-run export
// (store/export.h): every run's table is the one export_csv writes for it.
//
// Long form: one table whose first column is `run` (each run's label),
// then the columns of every run's table in order of first appearance (the
// runs taken in the order given; within a run, its table's order). A run's
// records are its table's records, their fields moved under the long
// table's columns, a column the run lacks left empty. Per-run form: one file
// per run, `<dir>/<label>.csv`, each exactly the run's single export.
//
// Threads: up to `threads` runs are exported at once (the calling thread
// and helpers it starts); the output is written in run order. Memory: the
// tables of at most 2 x threads runs at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "store/lines.h"

namespace zilk::store {

struct RunToExport {
  std::filesystem::path path;  // a run directory or its metrics file
  std::string label;           // the `run` field, or the per-run file's name
};

// What a bulk export did: records written (headers not counted), and per
// run the lines gone past (when bad lines are skipped).
struct BulkExport {
  uint64_t records = 0;
  std::vector<SkippedLines> skipped;
};

// The long table into the file at `output` (replaced only once complete,
// as export_csv_file replaces it), or, without one, into standard output.
// Each run is read once. A regular file is written as the runs come, and
// written again under the final header should a later run bring columns
// (appended after the others); any other target (a pipe, a device,
// standard output) is sent the table once it is complete, from a copy in a
// file under $TMPDIR (removed from its directory at once), so that it
// gets the final header first and nothing at all when a run fails. The
// first run that fails to export fails the whole (a previous file at
// `output` is left as it was). A metrics file given as the output is
// refused.
core::Result<BulkExport> export_csv_long(const std::vector<RunToExport>& runs,
                                         const std::optional<std::filesystem::path>& output, size_t threads,
                                         bool skip_bad_lines);

// One file per run into `dir` (made when missing, its parent must exist):
// `<label>.csv` by export_csv_file. Labels must be distinct file names (no
// "/", not "." or ".."). A failing run stops the export; the files of the
// runs before it are kept.
core::Result<BulkExport> export_csv_each(const std::vector<RunToExport>& runs, const std::filesystem::path& dir,
                                         size_t threads, bool skip_bad_lines);

// The fields of one CSV record, unquoted (a header).
std::vector<std::string> csv_fields(std::string_view record);

}  // namespace zilk::store
