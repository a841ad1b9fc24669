// JsonlWriter: owns a run's two line files, events.jsonl and metrics.jsonl.
//
// Line formats (UTF-8, one compact JSON document per line, "\n" ended):
//   events.jsonl   {"type":TAG,"data":PAYLOAD}
//   metrics.jsonl  {"step":S,"epoch":E,"phase":P,"values":{NAME:VALUE,...}}
// Both files are opened for appending (created 0666 before the umask) and
// buffered in 8 KiB. Owned by the sink's writer thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/types.h"
#include "store/fileio.h"

namespace zilk::store {

class JsonlWriter {
 public:
  static core::Result<JsonlWriter> create(const std::filesystem::path& run_dir);

  core::Status write_event(const core::Event& e);
  core::Status write_metric(const core::MetricRecord& r);
  // Flushes events.jsonl, then metrics.jsonl.
  core::Status flush();

 private:
  JsonlWriter(BufferedAppender events, BufferedAppender metrics)
      : events_(std::move(events)), metrics_(std::move(metrics)) {}
  BufferedAppender events_;
  BufferedAppender metrics_;
  std::string line_;  // serialisation buffer, reused per line
};

}  // namespace zilk::store
