// Reading a run's distributions, texts and images back from events.jsonl,
// and exporting them.
//
// Media lines are found by their type: a line is parsed only when it names
// one of the three tags, so a log of millions of metric events is read at
// the speed of a byte search. The line policy is the metric reader's
// (lines.h): lines trimmed, a last line still being written ignored, a line
// that does not read an error naming the file and line unless skipped.
//
// Exports:
//  - distributions as CSV, one record per distribution in file order:
//    name,step,min,max,sum,count,edges,counts; edges and counts are lists
//    separated by single spaces (numbers in full decimal, as export csv
//    writes them);
//  - texts as CSV (name,step,text) or JSON lines ({"name","step","text"});
//  - images copied into a directory as <name>/<step>.<ext> (a name's '/'
//    parts become directories; a second image of one name at one step gets
//    "_2", "_3", ...). A name that is not a plain relative path
//    (core::check_media_name), or an image whose file is missing, is left
//    out and counted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/error.h"
#include "core/types.h"
#include "store/export.h"
#include "store/lines.h"

namespace zilk::store {

// Calls `each` with every distribution, text and image of the run at
// `run_dir` (its events.jsonl), in file order.
core::Status read_media(const std::filesystem::path& run_dir, const std::function<void(core::Event&&)>& each,
                        SkippedLines* skipped = nullptr);

// Each returns the number of records written (headers not counted).
core::Result<uint64_t> export_distributions(const std::filesystem::path& run_dir, ByteSink& out,
                                            SkippedLines* skipped = nullptr);
enum class TextFormat { Csv, JsonLines };
core::Result<uint64_t> export_texts(const std::filesystem::path& run_dir, ByteSink& out, TextFormat format,
                                    SkippedLines* skipped = nullptr);

struct ImageExport {
  uint64_t copied = 0;
  uint64_t left_out = 0;  // names that are not plain paths, files missing
  std::optional<core::ZilkError> first_left_out{};
};
core::Result<ImageExport> export_images(const std::filesystem::path& run_dir, const std::filesystem::path& out_dir,
                                        SkippedLines* skipped = nullptr);

}  // namespace zilk::store
