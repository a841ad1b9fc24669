// A run's metric rows as columns of binary numbers, for readers that load
// them into arrays (the Python client's history()): the rows a reader
// shows, as export_csv exports them, without formatting a number.
//
// Layout: one line of JSON (UTF-8), padded with spaces so that its line
// feed is the last byte before an offset that is a multiple of 8:
//   {"rows":N,"columns":[{"name":"step","type":"u64"},{"name":"epoch","type":"u64"},
//    {"name":"phase","type":"u8","values":["TRAIN","EVAL","TEST","CHECKPOINT","WARMUP"]},
//    {"name":"time","type":"f64"},{"name":"loss","type":"f64"},...]}
// then each column in that order, N values back to back, little-endian:
// u64 (step, epoch), u8 (the phase, an index into "values"; the column is
// padded with zero bytes to a multiple of 8), f64 (the row's wall-clock
// time, NaN for a row without one; then a metric: NaN where a row lacks it
// or it was stored as null). The machine's samples are rows like the
// training's (their `sys/` columns tell them). Metric columns are in the order
// export_csv gives them (first appearance; within a row, ascending names).
// Memory: every value of the run (8 bytes each, rows x columns).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"
#include "store/chunks.h"
#include "store/export.h"
#include "store/lines.h"

namespace zilk::store {

// Writes the run at `path` (a run directory or its metrics file) to `out`
// and returns the number of rows. Bad lines as for export_csv. The file is
// read in ranges of `chunk` bytes on two threads.
core::Result<uint64_t> export_columns(const std::filesystem::path& path, ByteSink& out, uint64_t chunk = kChunkBytes,
                                      SkippedLines* skipped = nullptr);

}  // namespace zilk::store
