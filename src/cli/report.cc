#include "cli/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>
#include <string_view>

#include "core/utf8.h"
#include "store/export.h"
#include "store/fileio.h"

namespace zilk::cli {
namespace fs = std::filesystem;
namespace {

// Characters of a cell; bytes that are not UTF-8 continuation bytes, so a
// stray invalid byte still counts as one.
size_t width_of(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string fixed(const char* format, double v) {
  if (std::isnan(v)) return "NaN";
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, format, v);
  if (n < 0) return "NaN";
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // Huge magnitudes print every integral digit (up to ~310 of them).
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), format, v);
  big.resize(static_cast<size_t>(n));
  return big;
}

// The last component of a path as text; the whole path when it has none
// ("/", "./", or a path ending in "..").
std::string display_name(const fs::path& p) {
  fs::path last;
  for (const fs::path& part : p)
    if (!part.empty() && !part.has_root_directory() && part != ".") last = part;
  if (last.empty() || last == "..") return core::escape_for_terminal(p.native());
  return core::escape_for_terminal(last.native());
}

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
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

std::string format_runs(const std::vector<store::RunInfo>& runs) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(runs.size());
  for (const store::RunInfo& r : runs) {
    rows.push_back({
        core::escape_for_terminal(r.name),
        core::escape_for_terminal(r.project),
        r.steps ? std::to_string(*r.steps) : "-",
        r.status ? *r.status : "running",
        r.duration_secs ? fixed("%.1f", *r.duration_secs) + "s" : "-",
    });
  }
  return render_table({"RUN", "PROJECT", "STEPS", "STATUS", "DURATION"}, rows);
}

std::string format_compare(const fs::path& a, const fs::path& b,
                           const std::map<std::string, double>& map_a,
                           const std::map<std::string, double>& map_b) {
  std::set<std::string_view> names;
  for (const auto& [name, v] : map_a) names.insert(name);
  for (const auto& [name, v] : map_b) names.insert(name);

  std::vector<std::vector<std::string>> rows;
  rows.reserve(names.size());
  for (std::string_view name : names) {
    auto ia = map_a.find(std::string(name));
    auto ib = map_b.find(std::string(name));
    const bool has_a = ia != map_a.end(), has_b = ib != map_b.end();
    rows.push_back({
        core::escape_for_terminal(name),
        has_a ? fixed("%.6f", ia->second) : "-",
        has_b ? fixed("%.6f", ib->second) : "-",
        has_a && has_b ? fixed("%+.6f", ib->second - ia->second) : "-",
    });
  }
  return render_table({"METRIC", display_name(a), display_name(b), "\u0394"}, rows);
}

CmdStatus cmd_runs(const std::optional<fs::path>& log_dir) {
  fs::path dir;
  if (log_dir) {
    dir = *log_dir;
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return core::ZilkError::io(ec);
    dir = cwd / "logs";
  }
  auto runs = store::list_runs(dir);
  if (!runs) return runs.error();
  print_stdout(runs->empty() ? std::string("no runs found\n") : format_runs(*runs));
  return {};
}

CmdStatus cmd_compare(const fs::path& run_a, const fs::path& run_b) {
  auto a = store::final_metrics(run_a);
  if (!a) return a.error();
  auto b = store::final_metrics(run_b);
  if (!b) return b.error();
  if (a->empty() && b->empty()) {
    print_stdout("no metrics found\n");
    return {};
  }
  print_stdout(format_compare(run_a, run_b, *a, *b));
  return {};
}

CmdStatus cmd_export_csv(const fs::path& run_dir, const std::optional<fs::path>& output) {
  if (!output) {
    std::fflush(stdout);
    store::FdSink out(STDOUT_FILENO);
    auto n = store::export_csv(run_dir, out);
    auto flushed = out.flush();
    if (!n) return n.error();
    if (!flushed) return flushed.error();
    return {};
  }

  // The export goes to a temporary file beside the output, renamed over it
  // only once complete: a failing export leaves a previous file as it was.
  auto file = store::ReplacementFile::create(*output);
  if (!file) return file.error();
  store::FdSink out(file->fd());
  auto n = store::export_csv(run_dir, out);
  if (!n) return n.error();
  if (auto flushed = out.flush(); !flushed) return flushed.error();
  if (auto committed = file->commit(); !committed) return committed.error();
  std::fprintf(stderr, "zilk: wrote %llu rows to %s\n", static_cast<unsigned long long>(*n),
               output->c_str());
  return {};
}

}  // namespace zilk::cli
