// Differential libFuzzer target for the metric-row reader of metrics files.
//
// The one metric-row reader takes a shortcut for lines in the writer's exact
// compact form and hands every other line to the general decoder. For any
// input the shortcut must change nothing:
//  - one line: with the fast path on and off, under each reading (strict,
//    null as NaN, the tailer's lenient one), the same row or the same error;
//  - a whole file: MetricRowReader yields the rows, and ends with the error,
//    that the documented line rules applied with the general decoder alone
//    give;
//  - the step read off the front of a line without decoding it is the
//    decoder's step whenever the decoder takes the line;
//  - a reader of names and steps only, which checks numbers without
//    converting them, takes the same lines with the same names and errors;
//  - the rows a reader shows after a rewind scan are the reference's rows
//    the rewind rule keeps, the final values are the last of those rows'
//    values, and a CSV export read in small ranges, or into a file (named,
//    or opened) in a single read, writes the bytes (and meets the error) of
//    one read over the whole file.
// Reads past either buffer are caught by AddressSanitizer.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode.h"
#include "core/utf8.h"
#include "store/export.h"
#include "store/fileio.h"
#include "store/lines.h"
#include "store/rewind.h"
#include "store/runs.h"

namespace {

using zilk::core::MetricRow;
using zilk::core::MetricRowOptions;

[[noreturn]] void disagree(const char* what) {
  std::fprintf(stderr, "disagreement: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

bool same_number(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// A row as plain values, from either reader.
struct Plain {
  uint64_t step;
  uint32_t epoch;
  zilk::core::Phase phase;
  std::vector<std::pair<std::string, double>> values;

  static Plain of(const MetricRow& r) {
    Plain p{r.step, r.epoch, r.phase, {}};
    for (const auto& [n, v] : r.values) p.values.emplace_back(n, v);
    return p;
  }
  bool operator==(const Plain& o) const {
    if (step != o.step || epoch != o.epoch || phase != o.phase || values.size() != o.values.size()) return false;
    for (size_t i = 0; i < values.size(); ++i)
      if (values[i].first != o.values[i].first || !same_number(values[i].second, o.values[i].second)) return false;
    return true;
  }
};

// The general decoder alone, as the metrics-file reader's rules use it.
constexpr MetricRowOptions kReference{.null_as_nan = true, .lenient = true, .fast_path = false};

// A row as plain values, or the error text.
std::pair<std::optional<Plain>, std::string> read_one(zilk::core::JsonReader& json, std::string_view line,
                                                      MetricRowOptions opts) {
  auto row = json.read_metric_row(line, opts);
  if (!row) return {std::nullopt, row.error().to_string()};
  return {Plain::of(**row), ""};
}

void check_line(std::string_view line, zilk::core::JsonReader& json) {
  for (MetricRowOptions opts : {MetricRowOptions{}, MetricRowOptions{.null_as_nan = true},
                                MetricRowOptions{.null_as_nan = true, .lenient = true}}) {
    opts.fast_path = true;
    const auto fast = read_one(json, line, opts);
    opts.fast_path = false;
    const auto general = read_one(json, line, opts);
    if (fast.first.has_value() != general.first.has_value()) {
      std::fprintf(stderr, "fast: %s\ngeneral: %s\n", fast.second.c_str(), general.second.c_str());
      disagree("fast path and general decoder disagree on success");
    }
    if (fast.first ? !(*fast.first == *general.first) : fast.second != general.second)
      disagree("fast path and general decoder give different answers");
    // A reader of names and steps only: numbers checked, not converted.
    opts.fast_path = true;
    opts.convert_values = false;
    const auto checked = read_one(json, line, opts);
    if (checked.first.has_value() != general.first.has_value() || (!checked.first && checked.second != general.second))
      disagree("checking numbers without converting changes the outcome");
    if (checked.first) {
      const Plain& a = *checked.first;
      const Plain& b = *general.first;
      if (a.step != b.step || a.epoch != b.epoch || a.phase != b.phase || a.values.size() != b.values.size())
        disagree("checking numbers without converting changes the row");
      for (size_t k = 0; k < a.values.size(); ++k)
        if (a.values[k].first != b.values[k].first) disagree("checking numbers without converting changes a name");
    }
  }
  const auto step = zilk::store::leading_step(line);
  const auto general = read_one(json, line, kReference);
  if (step && general.first && *step != general.first->step) disagree("the leading step is not the row's");
}

// The rows the rewind rule keeps: those no later rewind (a step below the
// row before it) has a step at or below.
std::vector<Plain> kept_rows(const std::vector<Plain>& rows) {
  std::vector<Plain> kept;
  for (size_t i = 0; i < rows.size(); ++i) {
    bool superseded = false;
    for (size_t j = i + 1; j < rows.size() && !superseded; ++j)
      superseded = rows[j].step < rows[j - 1].step && rows[j].step <= rows[i].step;
    if (!superseded) kept.push_back(rows[i]);
  }
  return kept;
}

void check_shown(const std::string& path, const std::vector<Plain>& want_rows,
                 const std::optional<std::string>& want_error, uint64_t chunk) {
  auto scan = zilk::store::scan_rewinds(path);
  if (!scan) disagree("the rewind scan failed on a readable file");
  auto shown = zilk::store::ShownRowReader::open(path, *scan);
  if (!shown) disagree("could not open the memory file");
  std::vector<Plain> got;
  std::optional<std::string> got_error;
  for (;;) {
    auto next = shown->next();
    if (!next) {
      got_error = next.error().to_string();
      break;
    }
    if (*next == nullptr) break;
    got.push_back(Plain::of(**next));
  }
  if (got_error != want_error) disagree("errors differ after the rewind scan");
  if (!want_error) {
    const auto kept = kept_rows(want_rows);
    if (got.size() != kept.size()) disagree("shown row counts differ from the rule's");
    for (size_t k = 0; k < got.size(); ++k)
      if (!(got[k] == kept[k])) disagree("a shown row differs from the rule's");
  }
  // Final values: the last of each name over the kept rows.
  const auto finals = zilk::store::final_metrics(path, chunk);
  if (finals.has_value() == want_error.has_value()) disagree("final values and the reference disagree on success");
  if (!finals && finals.error().to_string() != *want_error) disagree("final values meet another error");
  if (finals) {
    std::map<std::string, double> last;
    for (const Plain& row : kept_rows(want_rows))
      for (const auto& [name, v] : row.values) last.insert_or_assign(name, v);
    if (last.size() != finals->size()) disagree("final values name other metrics");
    for (const auto& [name, v] : last) {
      const auto it = finals->find(name);
      if (it == finals->end() || !same_number(it->second, v)) disagree("a final value differs from the rule's");
    }
  }
  zilk::store::StringSink whole_out, ranges_out;
  const auto whole = zilk::store::export_csv(path, whole_out, UINT64_MAX);
  const auto ranges = zilk::store::export_csv(path, ranges_out, chunk);
  if (whole.has_value() != ranges.has_value() || whole_out.str() != ranges_out.str() ||
      (whole ? *whole != *ranges : whole.error().to_string() != ranges.error().to_string()))
    disagree("an export read in ranges differs from one read whole");

  // Into a file, read once where it can be: the same bytes and the same
  // error, a file written before left as it was on an error.
  static const std::string out_dir = [] {
    std::string dir = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    dir += "/metric_rows_fuzz." + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    return dir;
  }();
  const std::string out_path = out_dir + "/out.csv";
  std::FILE* before = std::fopen(out_path.c_str(), "wb");
  if (before == nullptr) return;
  std::fputs("before\n", before);
  std::fclose(before);
  const auto into = zilk::store::export_csv_file(path, out_path, chunk);
  if (into.has_value() != whole.has_value() ||
      (whole ? *into != *whole : into.error().to_string() != whole.error().to_string()))
    disagree("an export into a file differs from one read whole");
  auto written = zilk::store::read_file(out_path, SIZE_MAX);
  if (!written || *written != (whole ? whole_out.str() : std::string("before\n")))
    disagree("an export into a file wrote other bytes");

  // Into a file opened by the caller, after what it holds: the same.
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_TRUNC);
  if (out_fd < 0 || ::write(out_fd, "before\n", 7) != 7) disagree("could not open the output again");
  const auto through = zilk::store::export_csv_fd(path, out_fd, chunk);
  ::close(out_fd);
  if (through.has_value() != whole.has_value() ||
      (whole ? *through != *whole : through.error().to_string() != whole.error().to_string()))
    disagree("an export into an open file differs from one read whole");
  written = zilk::store::read_file(out_path, SIZE_MAX);
  if (!written || *written != "before\n" + (whole ? whole_out.str() : std::string()))
    disagree("an export into an open file wrote other bytes");
}

// The documented rules with the general decoder only: the rows, then the
// error text, or nothing when the file ends cleanly.
std::pair<std::vector<Plain>, std::optional<std::string>> reference(std::string_view text, const std::string& path,
                                                                     zilk::core::JsonReader& json) {
  std::vector<Plain> rows;
  uint64_t number = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = text.size();
    std::string_view line = text.substr(i, end - i);
    i = end + 1;
    ++number;
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!zilk::core::is_valid_utf8(line)) {
      if (!terminated) break;
      return {rows, "io error: " + path + ": stream did not contain valid UTF-8 at line " + std::to_string(number)};
    }
    const std::string_view trimmed = zilk::core::trim_unicode_space(line);
    if (trimmed.empty()) continue;
    const zilk::core::TextOrigin origin{number, static_cast<uint64_t>(trimmed.data() - line.data()) + 1};
    auto rec = json.read_metric_row(trimmed, kReference, origin);
    if (!rec) {
      if (!terminated) break;
      return {rows, rec.error().with_path(path).to_string()};
    }
    rows.push_back(Plain::of(**rec));
  }
  return {rows, std::nullopt};
}

void check_file(std::string_view text, zilk::core::JsonReader& json) {
  const int fd = ::memfd_create("rows", MFD_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto [want_rows, want_error] = reference(text, path, json);

  auto reader = zilk::store::MetricRowReader::open(path);
  if (!reader) disagree("could not open the memory file");
  std::vector<Plain> got_rows;
  std::optional<std::string> got_error;
  for (;;) {
    auto next = reader->next();
    if (!next) {
      got_error = next.error().to_string();
      break;
    }
    if (*next == nullptr) break;
    got_rows.push_back(Plain::of(**next));
  }
  check_shown(path, want_rows, want_error, 1 + (text.empty() ? 0 : static_cast<uint8_t>(text[0]) % 97));
  ::close(fd);
  if (got_rows.size() != want_rows.size()) disagree("row counts differ");
  for (size_t k = 0; k < got_rows.size(); ++k)
    if (!(got_rows[k] == want_rows[k])) disagree("a row differs");
  if (got_error != want_error) {
    std::fprintf(stderr, "reader: %s\nreference: %s\n", got_error ? got_error->c_str() : "(none)",
                 want_error ? want_error->c_str() : "(none)");
    disagree("errors differ");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static zilk::core::JsonReader json;
  // Lines reach the row reader checked and trimmed; give it the input as
  // such a line when it is one, so that the fast path is fuzzed directly too.
  if (zilk::core::is_valid_utf8(text)) check_line(zilk::core::trim_unicode_space(text), json);
  check_file(text, json);
  return 0;
}
