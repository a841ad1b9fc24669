#include "cli/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

#include "cli/sweep.h"
#include "core/decode.h"
#include "core/format.h"
#include "core/json.h"
#include "core/utf8.h"
#include "core/warn.h"
#include "core/thread.h"
#include "store/bulk_export.h"
#include "store/columns_export.h"
#include "store/export.h"
#include "store/fileio.h"
#include "store/media_export.h"
#include "store/meta.h"
#include "store/run_dir.h"

namespace zilk::cli {
namespace fs = std::filesystem;
namespace {

// Characters of a cell; bytes that are not UTF-8 continuation bytes, so a
// stray invalid byte still counts as one.
size_t width_of(std::string_view s) {
  size_t n = 0;
  // "Δ" is the bytes CE 94: 94 & C0 is 80, so the second byte is skipped and the width is 1.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The last component of a path as text; the whole path when it has none
// ("/", "./", or a path ending in "..").
std::string last_component_as_is(const fs::path& p) {
  fs::path last;
  for (const fs::path& part : p)
    if (!part.empty() && !part.has_root_directory() && part != ".") last = part;
  if (last.empty() || last == "..") return p.native();
  return last.native();
}
std::string last_component(const fs::path& p) { return core::escape_for_terminal(last_component_as_is(p)); }

// config.json of a run flattened (store::flatten_config) to key -> compact
// JSON text. A run without one (or with one that does not parse) has no
// keys.
std::map<std::string, std::string> flat_config(const fs::path& run) {
  std::map<std::string, std::string> out;
  auto dir = store::RunDir::open(store::run_dir_of(run));
  if (!dir) return out;
  auto config = dir->read_config();
  if (!config) {
    core::warn(config.error().to_string());
    return out;
  }
  if (!*config) return out;
  for (const auto& [key, v] : store::flatten_config(**config)) out[key] = core::to_json_compact(v);
  return out;
}

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
  // Columns are those of the header. Widths must be known before the first line is written, so the
  // rows are walked twice.
  std::vector<size_t> widths(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], width_of(row[i]));
  };
  measure(header);
  for (const auto& row : rows) measure(row);

  std::string out;
  auto emit = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) {
        const size_t w = width_of(row[i]);
        // The padding is counted in characters while append adds single-byte spaces: in a column 6
        // wide, "loss" gets 2 spaces, then the 2 that separate columns.
        if (i < widths.size() && w < widths[i]) out.append(widths[i] - w, ' ');
        out += "  ";
      }
    }
    out.push_back('\n');
  };
  emit(header);
  for (const auto& row : rows) emit(row);
  return out;
}

namespace {

// What a finished run's logs lack, as `runs` shows it: "120 rows, 122
// events" (the parts that are not 0); from an older summary, which counts
// only the events of the stream, "12 events"; empty when nothing.
std::string losses_text(const store::RunInfo& r) {
  const uint64_t rows = r.dropped_rows.value_or(0);
  const uint64_t events = r.dropped_events ? *r.dropped_events : r.dropped.value_or(0);
  std::string text;
  if (rows != 0) text = std::to_string(rows) + (rows == 1 ? " row" : " rows");
  if (events != 0) text += (text.empty() ? "" : ", ") + std::to_string(events) + (events == 1 ? " event" : " events");
  return text;
}

}  // namespace

std::string format_runs(const std::vector<store::RunInfo>& runs, const ExtraColumns& extra) {
  const bool names = std::any_of(runs.begin(), runs.end(), [](const store::RunInfo& r) { return r.run_name.has_value(); });
  const bool tags = std::any_of(runs.begin(), runs.end(), [](const store::RunInfo& r) { return !r.tags.empty(); });
  const bool lost = std::any_of(runs.begin(), runs.end(), [](const store::RunInfo& r) { return !losses_text(r).empty(); });
  const bool jobs = std::any_of(runs.begin(), runs.end(), [](const store::RunInfo& r) { return !r.slurm_job_id.empty(); });
  const bool tasks =
      std::any_of(runs.begin(), runs.end(), [](const store::RunInfo& r) { return !r.slurm_array_task_id.empty(); });
  std::vector<std::vector<std::string>> rows;
  rows.reserve(runs.size());
  for (const store::RunInfo& r : runs) {
    const std::optional<uint64_t> steps = r.steps ? r.steps : r.steps_so_far;
    const std::optional<double> secs = r.duration_secs ? r.duration_secs : r.duration_so_far;
    std::vector<std::string> row{core::escape_for_terminal(r.name)};
    if (names) row.push_back(r.run_name ? core::escape_for_terminal(*r.run_name) : "-");
    row.push_back(core::escape_for_terminal(r.project));
    row.push_back(steps ? std::to_string(*steps) : "-");
    row.push_back(r.status_text());
    row.push_back(secs ? core::format_duration(*secs) : "-");
    if (jobs) row.push_back(r.slurm_job_id.empty() ? "-" : core::escape_for_terminal(r.slurm_job_id));
    if (tasks) row.push_back(r.slurm_array_task_id.empty() ? "-" : core::escape_for_terminal(r.slurm_array_task_id));
    if (lost) {
      const std::string text = losses_text(r);
      row.push_back(text.empty() ? "-" : text);
    }
    if (tags) {
      std::string joined;
      for (const std::string& t : r.tags) joined += (joined.empty() ? "" : ",") + core::escape_for_terminal(t);
      row.push_back(joined.empty() ? "-" : joined);
    }
    if (rows.size() < extra.cells.size())
      for (const std::string& cell : extra.cells[rows.size()]) row.push_back(core::escape_for_terminal(cell));
    rows.push_back(std::move(row));
  }
  std::vector<std::string> header{"RUN"};
  if (names) header.push_back("NAME");
  header.insert(header.end(), {"PROJECT", "STEPS", "STATUS", "DURATION"});
  if (jobs) header.push_back("JOB");
  if (tasks) header.push_back("TASK");
  if (lost) header.push_back("LOST");
  if (tags) header.push_back("TAGS");
  for (const std::string& h : extra.header) header.push_back(core::escape_for_terminal(h));
  return render_table(header, rows);
}

std::string format_runs_json(const std::vector<store::RunInfo>& runs, const std::vector<core::JsonValue>* config) {
  using core::JsonValue;
  std::string out;
  for (size_t i = 0; i < runs.size(); ++i) {
    const store::RunInfo& r = runs[i];
    const std::optional<uint64_t> steps = r.steps ? r.steps : r.steps_so_far;
    const std::optional<double> secs = r.duration_secs ? r.duration_secs : r.duration_so_far;
    JsonValue::Array tags;
    for (const std::string& t : r.tags) tags.emplace_back(t);
    JsonValue::Object o{
        {"run", r.name},
        {"project", r.project},
        {"name", r.run_name ? JsonValue(*r.run_name) : JsonValue()},
        {"tags", JsonValue(std::move(tags))},
        {"notes", r.notes ? JsonValue(*r.notes) : JsonValue()},
        {"start_time_secs", r.start_time_secs},
        {"status", r.status_text()},
        {"steps", steps ? JsonValue(*steps) : JsonValue()},
        {"duration_secs", secs ? JsonValue(*secs) : JsonValue()},
        {"dropped", r.dropped ? JsonValue(*r.dropped) : JsonValue()},
        {"dropped_rows", r.dropped_rows ? JsonValue(*r.dropped_rows) : JsonValue()},
        {"dropped_events", r.dropped_events ? JsonValue(*r.dropped_events) : JsonValue()},
        {"slurm_job_id", r.slurm_job_id.empty() ? JsonValue() : JsonValue(r.slurm_job_id)},
        {"slurm_array_task_id", r.slurm_array_task_id.empty() ? JsonValue() : JsonValue(r.slurm_array_task_id)},
        {"media", r.media ? r.media->to_json() : JsonValue()},
    };
    if (config && i < config->size()) o.emplace_back("config", (*config)[i]);
    out += core::to_json_compact(JsonValue(std::move(o)));
    out.push_back('\n');
  }
  return out;
}

std::string run_display_name(const fs::path& p) {
  std::error_code ec;
  // The extension is enough, so a .jsonl path that does not exist is still named after its
  // directory. Without a parent the file's own name is shown.
  const bool file = p.extension() == ".jsonl" || fs::is_regular_file(p, ec);
  if (file && !p.parent_path().empty()) return last_component(p.parent_path());
  return last_component(p);
}

std::string format_compare(const fs::path& a, const fs::path& b,
                           const std::map<std::string, double>& map_a,
                           const std::map<std::string, double>& map_b) {
  std::set<std::string_view> names;
  for (const auto& [name, v] : map_a) names.insert(name);
  for (const auto& [name, v] : map_b) names.insert(name);

  // Each column as every view shows values: units from the metric's name,
  // the plain values of a column in one notation.
  std::vector<double> col_a, col_b, col_d;
  std::vector<core::Unit> units_a, units_b, units_d;
  for (std::string_view name : names) {
    const core::Unit unit = core::unit_of(name);
    auto ia = map_a.find(std::string(name));
    auto ib = map_b.find(std::string(name));
    if (ia != map_a.end()) col_a.push_back(ia->second), units_a.push_back(unit);
    if (ib != map_b.end()) col_b.push_back(ib->second), units_b.push_back(unit);
    if (ia != map_a.end() && ib != map_b.end() && ib->second - ia->second != 0)
      col_d.push_back(ib->second - ia->second), units_d.push_back(unit);
  }
  const auto shown_a = core::format_column(col_a, units_a);
  const auto shown_b = core::format_column(col_b, units_b);
  const auto shown_d = core::format_column(col_d, units_d);
  size_t na = 0, nb = 0, nd = 0;
  std::vector<std::vector<std::string>> rows;
  rows.reserve(names.size());
  for (std::string_view name : names) {
    auto ia = map_a.find(std::string(name));
    auto ib = map_b.find(std::string(name));
    const bool has_a = ia != map_a.end(), has_b = ib != map_b.end();
    std::string delta = "-";
    if (has_a && has_b) {
      const double d = ib->second - ia->second;
      // B minus A, signed ("+0" when equal).
      delta = d == 0 ? "+0" : d > 0 ? "+" + shown_d[nd++] : shown_d[nd++];
    }
    rows.push_back({
        core::escape_for_terminal(name),
        has_a ? shown_a[na++] : "-",
        has_b ? shown_b[nb++] : "-",
        std::move(delta),
    });
  }
  std::string name_a = run_display_name(a), name_b = run_display_name(b);
  if (name_a == name_b && store::run_dir_of(a) != store::run_dir_of(b)) {
    // Two runs of one name (in two log directories): the path tells them apart.
    name_a = core::escape_for_terminal(store::run_dir_of(a).native());
    name_b = core::escape_for_terminal(store::run_dir_of(b).native());
  }
  // The name its client gave a run, after its directory's.
  auto with_run_name = [](std::string shown, const fs::path& p) {
    auto run = store::RunDir::open(store::run_dir_of(p));
    if (run && run->meta() && run->meta()->name) shown += " (" + core::escape_for_terminal(*run->meta()->name) + ")";
    return shown;
  };
  return render_table({"METRIC", with_run_name(name_a, a), with_run_name(name_b, b), "\u0394"}, rows);
}

namespace {

// The configuration keys whose values differ between the runs.
std::string format_config_diff(const fs::path& a, const fs::path& b) {
  const auto ca = flat_config(a), cb = flat_config(b);
  std::set<std::string> keys;
  for (const auto& [k, v] : ca) keys.insert(k);
  for (const auto& [k, v] : cb) keys.insert(k);
  std::vector<std::vector<std::string>> rows;
  for (const std::string& k : keys) {
    auto ia = ca.find(k), ib = cb.find(k);
    const bool has_a = ia != ca.end(), has_b = ib != cb.end();
    // Values are compared as JSON text, so the number 1 and the string "1" differ. A key that one
    // run lacks is listed even if its value is null.
    if (has_a && has_b && ia->second == ib->second) continue;
    rows.push_back({core::escape_for_terminal(k), has_a ? core::escape_for_terminal(ia->second) : "-",
                    has_b ? core::escape_for_terminal(ib->second) : "-"});
  }
  if (rows.empty()) return "no config differences\n";
  return render_table({"CONFIG", run_display_name(a), run_display_name(b)}, rows);
}

// The length check lets one index serve both strings. tolower is undefined for negative values,
// hence the casts to unsigned char.
bool status_matches(const store::RunInfo& r, const std::string& wanted) {
  std::string have = r.status_text();
  if (have.size() != wanted.size()) return false;
  for (size_t i = 0; i < have.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(have[i])) != std::tolower(static_cast<unsigned char>(wanted[i])))
      return false;
  return true;
}

}  // namespace

void print_run_warning(const fs::path& run_dir, const store::RunWarning& warning, bool skipped) {
  core::warn(skipped ? "skipping run " + run_dir.native() + ": " + warning.text : warning.text);
}

CmdStatus cmd_runs(const RunsQuery& query) {
  fs::path dir;
  if (query.log_dir) {
    dir = *query.log_dir;
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return core::ZilkError::io(ec);
    dir = cwd / "logs";
    if (!fs::exists(dir, ec))
      return core::ZilkError::message("no logs directory in " + cwd.string() +
                                      "; name the log directory with --log-dir DIR");
  }
  auto runs = store::list_runs(dir, print_run_warning);
  if (!runs) return runs.error();
  std::vector<store::RunInfo> shown;
  for (store::RunInfo& r : *runs) {
    if (query.project && r.project != *query.project) continue;
    if (query.status && !status_matches(r, *query.status)) continue;
    shown.push_back(std::move(r));
  }
  if (!query.config.empty()) {
    const auto values = config_columns(dir, shown, query.config);
    if (query.json) {
      std::vector<core::JsonValue> objects;
      for (const auto& run : values) {
        core::JsonValue::Object o;
        for (size_t k = 0; k < query.config.size(); ++k) o.emplace_back(query.config[k], run[k] ? *run[k] : core::JsonValue());
        objects.emplace_back(std::move(o));
      }
      print_stdout(format_runs_json(shown, &objects));
      return {};
    }
    ExtraColumns extra{query.config, {}};
    for (const auto& run : values) {
      std::vector<std::string> cells;
      for (const auto& v : run) cells.push_back(v ? config_text(*v) : "-");
      extra.cells.push_back(std::move(cells));
    }
    print_stdout(shown.empty() ? std::string("no runs found\n") : format_runs(shown, extra));
    return {};
  }
  if (query.json) {
    print_stdout(format_runs_json(shown));
    return {};
  }
  print_stdout(shown.empty() ? std::string("no runs found\n") : format_runs(shown));
  return {};
}

core::ZilkError explain_bad_line(const core::ZilkError& error) {
  if (!store::is_bad_line_error(error)) return error;
  return core::ZilkError::message(error.to_string() + "; --skip-bad-lines goes on without such lines");
}

void warn_skipped(const store::SkippedLines& skipped) {
  if (skipped) core::warn("went past " + store::describe_skipped(skipped));
}

CmdStatus cmd_compare(const fs::path& run_a, const fs::path& run_b, bool with_config, bool skip_bad_lines) {
  store::SkippedLines skipped_a, skipped_b;
  auto a = store::final_metrics(run_a, store::kChunkBytes, skip_bad_lines ? &skipped_a : nullptr);
  if (!a) return explain_bad_line(a.error());
  auto b = store::final_metrics(run_b, store::kChunkBytes, skip_bad_lines ? &skipped_b : nullptr);
  if (!b) return explain_bad_line(b.error());
  warn_skipped(skipped_a);
  warn_skipped(skipped_b);
  std::string out = a->empty() && b->empty() ? std::string("no metrics found\n") : format_compare(run_a, run_b, *a, *b);
  if (with_config) out += "\n" + format_config_diff(run_a, run_b);
  print_stdout(out);
  return {};
}

CmdStatus cmd_export_media(const fs::path& run_dir, const std::optional<fs::path>& output, std::string_view kind,
                           bool jsonl, bool skip_bad_lines) {
  store::SkippedLines skipped;
  store::SkippedLines* const skip = skip_bad_lines ? &skipped : nullptr;
  auto write_to = [&](store::ByteSink& sink) {
    return kind == "distributions"
               ? store::export_distributions(run_dir, sink, skip)
               : store::export_texts(run_dir, sink, jsonl ? store::TextFormat::JsonLines : store::TextFormat::Csv,
                                     skip);
  };
  if (!output) {
    std::fflush(stdout);
    store::FdSink sink(STDOUT_FILENO);
    auto n = write_to(sink);
    if (!n) return explain_bad_line(n.error());
    if (auto st = sink.flush(); !st) return st.error();
    warn_skipped(skipped);
    return {};
  }
  auto file = store::ReplacementFile::create(*output);
  if (!file) return file.error();
  store::FdSink sink(*file);
  auto n = write_to(sink);
  if (!n) return explain_bad_line(n.error());
  if (auto st = sink.flush(); !st) return st.error();
  if (auto st = file->commit(); !st) return st.error();
  warn_skipped(skipped);
  std::fprintf(stderr, "zilk: wrote %llu %s to %s\n", static_cast<unsigned long long>(*n), std::string(kind).c_str(),
               output->c_str());
  return {};
}

CmdStatus cmd_export_images(const fs::path& run_dir, const fs::path& out_dir, bool skip_bad_lines) {
  store::SkippedLines skipped;
  auto done = store::export_images(run_dir, out_dir, skip_bad_lines ? &skipped : nullptr);
  if (!done) return explain_bad_line(done.error());
  warn_skipped(skipped);
  if (done->left_out)
    core::warn(std::to_string(done->left_out) + " images were not copied; the first: " +
               done->first_left_out->to_string());
  std::fprintf(stderr, "zilk: copied %llu images to %s\n", static_cast<unsigned long long>(done->copied),
               out_dir.c_str());
  return {};
}

CmdStatus cmd_export_csv(const fs::path& run_dir, const std::optional<fs::path>& output, bool skip_bad_lines,
                         bool system) {
  store::SkippedLines skipped;
  store::SkippedLines* const skip = skip_bad_lines ? &skipped : nullptr;
  const store::CsvOptions options{.system = system};
  if (!output) {
    std::fflush(stdout);
    auto n = store::export_csv_fd(run_dir, STDOUT_FILENO, store::kChunkBytes, skip, options);
    if (!n) return explain_bad_line(n.error());
    warn_skipped(skipped);
    return {};
  }

  // A failing export leaves a previous file as it was.
  auto n = store::export_csv_file(run_dir, *output, store::kChunkBytes, skip, options);
  if (!n) return explain_bad_line(n.error());
  warn_skipped(skipped);
  std::fprintf(stderr, "zilk: wrote %llu rows to %s\n", static_cast<unsigned long long>(*n),
               output->c_str());
  return {};
}

CmdStatus cmd_export_csv_many(const std::vector<fs::path>& paths, const std::optional<std::string>& project,
                              const std::optional<fs::path>& output, const std::optional<fs::path>& output_dir,
                              bool skip_bad_lines) {
  auto named = store::runs_named(paths, project, print_run_warning);
  if (!named) return named.error();
  std::vector<store::RunToExport> runs;
  std::map<std::string, size_t> uses;
  for (const store::NamedRun& n : *named) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(store::resolve_metrics(n.path), ec))) {
      core::warn("leaving out run " + n.path.native() + ": it has no metrics.jsonl yet");
      continue;
    }
    // The run's directory name, as written into files (not escaped).
    std::string label = core::to_valid_utf8(last_component_as_is(store::run_dir_of(n.path)));
    ++uses[label];
    runs.push_back({n.path, std::move(label)});
  }
  if (!output_dir)
    for (store::RunToExport& r : runs)
      if (uses[r.label] > 1) r.label = core::to_valid_utf8(store::run_dir_of(r.path).native());  // two share a name
  const size_t threads = core::usable_cpus();
  auto done = output_dir ? store::export_csv_each(runs, *output_dir, threads, skip_bad_lines)
                         : store::export_csv_long(runs, output, threads, skip_bad_lines);
  if (!done) return explain_bad_line(done.error());
  for (const store::SkippedLines& s : done->skipped) warn_skipped(s);
  if (output || output_dir)
    std::fprintf(stderr, "zilk: wrote %llu rows of %zu runs to %s\n", static_cast<unsigned long long>(done->records),
                 runs.size(), (output ? *output : *output_dir).c_str());
  return {};
}

CmdStatus cmd_export_columns(const fs::path& run_dir, const std::optional<fs::path>& output, bool skip_bad_lines) {
  store::SkippedLines skipped;
  store::SkippedLines* const skip = skip_bad_lines ? &skipped : nullptr;
  if (!output) {
    std::fflush(stdout);
    store::FdSink out(STDOUT_FILENO);
    auto n = store::export_columns(run_dir, out, store::kChunkBytes, skip);
    if (!n) return explain_bad_line(n.error());
    ZILK_TRY(out.flush());
    warn_skipped(skipped);
    return {};
  }
  if (store::is_the_file(*output, store::resolve_metrics(run_dir)))
    return core::ZilkError::io_message("the output is the metrics file itself").with_path(*output);
  auto target = store::ReplacementFile::create(*output);
  if (!target) return target.error();
  store::FdSink out(*target);
  auto n = store::export_columns(run_dir, out, store::kChunkBytes, skip);
  if (!n) return explain_bad_line(n.error());
  ZILK_TRY(out.flush());
  ZILK_TRY(target->commit());
  warn_skipped(skipped);
  std::fprintf(stderr, "zilk: wrote %llu rows to %s\n", static_cast<unsigned long long>(*n), output->c_str());
  return {};
}

}  // namespace zilk::cli
