#include "store/bulk_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/fd.h"
#include "core/thread.h"
#include "store/chunks.h"
#include "store/export.h"
#include "store/fileio.h"

namespace zilk::store {
namespace fs = std::filesystem;
namespace {

// The record that starts at `at` (its line feed not included), quoted line
// feeds kept inside; `at` moves past it.
std::string_view next_record(std::string_view text, size_t& at) {
  const size_t start = at;
  const size_t nl = text.find('\n', start);
  const size_t end = nl == std::string_view::npos ? text.size() : nl;
  if (std::memchr(text.data() + start, '"', end - start) == nullptr) {
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    return text.substr(start, end - start);
  }
  bool quoted = false;
  size_t i = start;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') quoted = !quoted;
    else if (c == '\n' && !quoted) break;
  }
  at = i < text.size() ? i + 1 : text.size();
  return text.substr(start, i - start);
}

// The fields of a record as written (quotes kept).
void raw_fields(std::string_view record, std::vector<std::string_view>& out) {
  out.clear();
  bool quoted = false;
  size_t from = 0;
  for (size_t i = 0; i < record.size(); ++i) {
    const char c = record[i];
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) {
      out.push_back(record.substr(from, i - from));
      from = i + 1;
    }
  }
  out.push_back(record.substr(from));
}

// A run's table: its columns, and its records (the text after the header).
struct RunTable {
  std::vector<std::string> columns;
  std::string text;
  size_t body = 0;  // where the records start in `text`
  uint64_t records = 0;
};

// Keeps what is written, to be moved out.
class TextSink final : public ByteSink {
 public:
  core::Status write(std::string_view bytes) override {
    text.append(bytes);
    return core::ok();
  }
  std::string text;
};

core::Result<RunTable> export_run(const RunToExport& run, SkippedLines* skipped) {
  TextSink sink;
  auto n = export_csv(run.path, sink, kChunkBytes, skipped);
  if (!n) return n.error();
  RunTable t;
  t.text = std::move(sink.text);
  size_t at = 0;
  t.columns = csv_fields(next_record(t.text, at));
  t.body = at;
  t.records = *n;
  return t;
}

// The long table's columns so far (after `run`), by name.
struct Columns {
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> index;

  size_t add(const std::string& name) {
    auto [it, fresh] = index.emplace(name, names.size());
    if (fresh) names.push_back(name);
    return it->second;
  }
};

// A run's records laid out under `columns` long-table columns: its label,
// then each field at its column (`at[i]` for its i-th column).
void lay_out(const RunTable& t, std::string_view label, const std::vector<size_t>& at, size_t columns,
             std::string& out) {
  bool in_order = at.size() <= columns;
  for (size_t i = 0; i < at.size() && in_order; ++i) in_order = at[i] == i;
  const std::string tail(columns - std::min(columns, at.size()), ',');
  const std::string_view text(t.text);
  out.reserve(out.size() + (text.size() - t.body) + t.records * (label.size() + 1 + tail.size()));
  std::vector<std::string_view> fields;
  std::vector<std::string_view> slots(columns);
  for (size_t pos = t.body; pos < text.size();) {
    const std::string_view record = next_record(text, pos);
    out.append(label);
    out.push_back(',');
    if (in_order) {
      out.append(record);
      out.append(tail);
    } else {
      raw_fields(record, fields);
      std::fill(slots.begin(), slots.end(), std::string_view());
      for (size_t i = 0; i < fields.size() && i < at.size(); ++i) slots[at[i]] = fields[i];
      for (size_t c = 0; c < columns; ++c) {
        if (c > 0) out.push_back(',');
        out.append(slots[c]);
      }
    }
    out.push_back('\n');
  }
}

// One run's share of the long export, as a worker leaves it.
struct Piece {
  std::optional<core::ZilkError> error;
  RunTable table;
  SkippedLines skipped;
  // Laid out under the columns known when the worker began (their count),
  // its own new ones after them.
  std::string laid_out;
  std::shared_ptr<const Columns> under;
  size_t columns = 0;
};

// Records written one after another under the same number of columns.
struct Stretch {
  uint64_t bytes;
  size_t columns;
};

}  // namespace

std::vector<std::string> csv_fields(std::string_view record) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < record.size(); ++i) {
    const char c = record[i];
    if (quoted) {
      if (c == '"' && i + 1 < record.size() && record[i + 1] == '"') {
        out.back().push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        out.back().push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

core::Result<BulkExport> export_csv_long(const std::vector<RunToExport>& runs, const std::optional<fs::path>& output,
                                         size_t threads, bool skip_bad) {
  threads = std::max<size_t>(threads, 1);
  // The output: a replacement file, or standard output.
  std::optional<ReplacementFile> target;
  if (output) {
    for (const RunToExport& run : runs)
      if (is_the_file(*output, resolve_metrics(run.path)))
        return core::ZilkError::io_message("the output is the metrics file of run " + run.label).with_path(*output);
    auto made = ReplacementFile::create(*output);
    if (!made) return made.error();
    target.emplace(std::move(*made));
  }
  const bool rewritable = target && !target->in_place();
  // Anything else (a pipe, a device, standard output) is sent the table
  // from a copy under $TMPDIR once it is complete, under its final header.
  core::Fd spool;
  std::string spool_name;
  if (!rewritable) {
    auto scratch = scratch_file();
    if (!scratch) return scratch.error();
    spool = std::move(scratch->fd);
    spool_name = std::move(scratch->name);
  }
  std::unique_ptr<FdSink> sink =
      rewritable ? std::make_unique<FdSink>(*target) : std::make_unique<FdSink>(spool.get());
  const fs::path written_name = rewritable ? *output : fs::path(spool_name);
  auto known = std::make_shared<Columns>();

  BulkExport result;
  result.skipped.resize(runs.size());
  std::mutex mu;
  std::condition_variable changed;
  std::shared_ptr<const Columns> columns = known;  // as the writer has them
  const size_t window = 2 * threads;
  std::vector<std::optional<Piece>> slots(window);
  size_t next = 0, taken = 0;
  bool stop = false;

  auto work = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      while (!stop && next < runs.size() && next >= taken + window) changed.wait(lock);
      if (stop || next >= runs.size()) return;
      const size_t i = next++;
      std::shared_ptr<const Columns> under = columns;
      lock.unlock();
      Piece piece;
      auto table = export_run(runs[i], skip_bad ? &piece.skipped : nullptr);
      if (!table) {
        piece.error = table.error();
      } else {
        piece.table = std::move(*table);
        // Its columns among those known, its new ones after them.
        std::vector<size_t> at;
        size_t added = under->names.size();
        for (const std::string& name : piece.table.columns) {
          auto it = under->index.find(name);
          at.push_back(it != under->index.end() ? it->second : added++);
        }
        const std::string label = std::string(escape(runs[i].label).view());
        lay_out(piece.table, label, at, added, piece.laid_out);
        piece.under = under;
        piece.columns = added;
        piece.table.text = std::string();  // laid out: the table itself is done with
      }
      lock.lock();
      slots[i % window] = std::move(piece);
      changed.notify_all();
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 0; t < threads; ++t) helpers.push_back(core::spawn_thread(work));
  auto finish_workers = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    changed.notify_all();
    for (std::thread& h : helpers) h.join();
  };

  // The writer, on this thread: each run's piece in order.
  std::optional<std::vector<std::string>> header;  // as written
  uint64_t header_bytes = 0;
  std::vector<Stretch> stretches;
  Columns now = *known;
  auto write_header = [&]() -> core::Status {
    header = now.names;
    std::vector<std::string_view> fields{"run"};
    fields.insert(fields.end(), header->begin(), header->end());
    std::string line;
    append_row(line, fields);
    header_bytes = line.size();
    return sink->write(line);
  };
  core::Status status = core::ok();
  for (size_t t = 0; t < runs.size() && status; ++t) {
    Piece piece;
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return slots[t % window].has_value(); });
      piece = std::move(*slots[t % window]);
      slots[t % window].reset();
    }
    if (piece.error) {
      status = *piece.error;
      break;
    }
    std::string relaid;
    std::string_view text = piece.laid_out;
    size_t under = piece.columns;
    if (piece.under->names.size() == now.names.size()) {
      // Laid out under the columns as they are: its new ones join.
      for (const std::string& name : piece.table.columns) now.add(name);
    } else {
      // Columns came since: laid out again (the table is read once more).
      SkippedLines counted_before;  // told already, by the piece
      auto table = export_run(runs[t], skip_bad ? &counted_before : nullptr);
      if (!table) {
        status = table.error();
        break;
      }
      std::vector<size_t> at;
      for (const std::string& name : table->columns) at.push_back(now.add(name));
      lay_out(*table, std::string(escape(runs[t].label).view()), at, now.names.size(), relaid);
      text = relaid;
      under = now.names.size();
    }
    if (!header) status = write_header();
    if (status) status = sink->write(text);
    if (!text.empty()) {
      if (stretches.empty() || stretches.back().columns != under) stretches.push_back({0, under});
      stretches.back().bytes += text.size();
    }
    result.records += piece.table.records;
    result.skipped[t] = std::move(piece.skipped);
    {
      std::lock_guard lock(mu);
      ++taken;
      columns = std::make_shared<const Columns>(now);
    }
    changed.notify_all();
  }
  finish_workers();
  if (status && !header) status = write_header();
  if (status) status = sink->flush();
  if (!status) return status.error();

  const bool refit = *header != now.names ||
                     std::any_of(stretches.begin(), stretches.end(),
                                 [&](const Stretch& s) { return s.columns != now.names.size(); });
  if (rewritable && !refit) {
    ZILK_TRY(target->commit());
    return result;
  }
  // Under the final header: the file written again, or the spool sent on,
  // each record given the empty fields of the columns it was written
  // without.
  std::optional<ReplacementFile> again;
  std::unique_ptr<FdSink> out;
  if (rewritable) {
    auto made = ReplacementFile::create(*output);
    if (!made) return made.error();
    again.emplace(std::move(*made));
    out = std::make_unique<FdSink>(*again);
  } else if (target) {
    out = std::make_unique<FdSink>(*target);
  } else {
    out = std::make_unique<FdSink>(STDOUT_FILENO);
  }
  std::vector<std::string_view> fields{"run"};
  fields.insert(fields.end(), now.names.begin(), now.names.end());
  std::string line;
  append_row(line, fields);
  ZILK_TRY(out->write(line));
  const int written = rewritable ? target->fd() : spool.get();
  uint64_t at = header_bytes;
  for (const Stretch& s : stretches) {
    ZILK_TRY(copy_refitted(written, at, s.bytes,
                           static_cast<int64_t>(now.names.size()) - static_cast<int64_t>(s.columns), *out, written_name));
    at += s.bytes;
  }
  ZILK_TRY(out->flush());
  if (again) ZILK_TRY(again->commit());
  else if (target) ZILK_TRY(target->commit());
  return result;
}

core::Result<BulkExport> export_csv_each(const std::vector<RunToExport>& runs, const fs::path& dir, size_t threads,
                                         bool skip_bad) {
  std::set<std::string> names;
  for (const RunToExport& run : runs) {
    if (run.label.empty() || run.label == "." || run.label == ".." || run.label.find('/') != std::string::npos)
      return core::ZilkError::message("a run named " + run.label + " cannot name a file");
    if (!names.insert(run.label).second)
      return core::ZilkError::message("two runs are named " + run.label + ": export them one by one");
  }
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) return core::ZilkError::io(ec).with_path(dir);
  BulkExport result;
  result.skipped.resize(runs.size());
  std::vector<std::optional<core::ZilkError>> failed(runs.size());
  std::vector<uint64_t> records(runs.size(), 0);
  std::atomic<bool> stop{false};
  core::for_each_index(runs.size(), std::max<size_t>(threads, 1), [&](size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    auto n = export_csv_file(runs[i].path, dir / (runs[i].label + ".csv"), kChunkBytes,
                             skip_bad ? &result.skipped[i] : nullptr);
    if (!n) {
      failed[i] = n.error();
      stop.store(true, std::memory_order_relaxed);
    } else {
      records[i] = *n;
    }
  });
  for (size_t i = 0; i < runs.size(); ++i) {
    if (failed[i]) return *failed[i];
    result.records += records[i];
  }
  return result;
}

}  // namespace zilk::store
