#include "cli/sweep.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <span>
#include <set>
#include <string_view>
#include <utility>

#include "cli/report.h"
#include "core/format.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "core/warn.h"
#include "store/export.h"
#include "store/run_dir.h"

namespace zilk::cli {
namespace fs = std::filesystem;
using core::JsonValue;

namespace {

// Words of a metric name that say which way it improves.
constexpr std::string_view kCostWords[] = {
    "loss", "err", "error", "errors", "perplexity", "ppl", "mse", "mae", "rmse", "nll", "wer", "cer", "fid"};
constexpr std::string_view kScoreWords[] = {
    "acc", "accuracy", "auc", "auroc", "f1", "precision", "recall", "score", "reward", "return", "bleu",
    "rouge", "iou", "miou", "map", "top1", "top5", "r2", "dice", "psnr", "ssim"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}


// The configuration of the run at `path`, flattened; none (and a warning
// when it is there but does not read) otherwise.
std::map<std::string, JsonValue> config_of(const fs::path& dir) {
  auto config = store::read_run_config(dir);
  if (!config) {
    core::warn(config.error().to_string());
    return {};
  }
  if (!*config) return {};
  return store::flatten_config(**config);
}

// A value as the table shows it (the one rule for a value shown).
std::string shown_value(double v) { return core::format_number(v); }

void put_csv_number(std::string& cell, double v) { core::append_plain_number(cell, v); }

// One column of the many-run table: a metric's last or extreme value.
enum class Pick { Last, Min, Max };
struct MetricColumn {
  size_t metric;  // index into the chosen metrics
  Pick pick;
  std::string header;  // "val/loss:last", "val/loss:min"
};

std::optional<double> pick_of(const store::MetricStats& s, Pick p) {
  switch (p) {
    case Pick::Last: return s.last;
    case Pick::Min: return s.min;
    case Pick::Max: return s.max;
  }
  return std::nullopt;
}

std::vector<MetricColumn> metric_columns(const std::vector<ChosenMetric>& metrics) {
  std::vector<MetricColumn> out;
  for (size_t i = 0; i < metrics.size(); ++i) {
    out.push_back({i, Pick::Last, metrics[i].name + ":last"});
    const bool max = metrics[i].goal == Goal::Max;
    out.push_back({i, max ? Pick::Max : Pick::Min, metrics[i].name + (max ? ":max" : ":min")});
  }
  return out;
}

// The configuration keys whose values are not the same in every run (a run
// lacking a key others have counts as a different value).
std::vector<std::string> differing_keys(const std::vector<ComparedRun>& runs) {
  std::set<std::string> keys;
  for (const ComparedRun& r : runs)
    for (const auto& [k, v] : r.config) keys.insert(k);
  std::vector<std::string> out;
  for (const std::string& k : keys) {
    std::optional<std::string> first;
    bool differs = false;
    for (size_t i = 0; i < runs.size() && !differs; ++i) {
      auto it = runs[i].config.find(k);
      const std::string text = it == runs[i].config.end() ? std::string("\x01missing") : core::to_json_compact(it->second);
      if (i == 0) first = text;
      else differs = text != *first;
    }
    if (differs) out.push_back(k);
  }
  return out;
}

// A sort key: a number (lower first unless `descending`), a text, or
// nothing (last).
struct SortValue {
  std::optional<double> number;
  std::optional<std::string> text;
};

bool sorts_before(const SortValue& a, const SortValue& b, bool descending) {
  const bool a_none = !a.text && (!a.number || std::isnan(*a.number));
  const bool b_none = !b.text && (!b.number || std::isnan(*b.number));
  if (a_none || b_none) return !a_none && b_none;
  if (a.number && b.number) return descending ? *a.number > *b.number : *a.number < *b.number;
  if (a.number != b.number) return a.number.has_value();  // numbers before texts
  return *a.text < *b.text;
}

SortValue config_sort_value(const std::map<std::string, JsonValue>& config, const std::string& key) {
  auto it = config.find(key);
  if (it == config.end() || it->second.is_null()) return {};
  const JsonValue& v = it->second;
  if (v.is_double()) return {v.as_double(), std::nullopt};
  if (v.is_uint()) return {static_cast<double>(v.as_uint()), std::nullopt};
  if (v.is_int()) return {static_cast<double>(v.as_int()), std::nullopt};
  return {std::nullopt, config_text(v)};
}

// What `--sort` names: a metric column, or a configuration key.
struct SortSpec {
  std::optional<MetricColumn> column;
  std::optional<std::string> key;
  bool descending = false;
};

core::Result<SortSpec> sort_spec(const std::string& sort, const std::vector<ChosenMetric>& metrics,
                                 const std::vector<std::string>& known_keys) {
  for (size_t i = 0; i < metrics.size(); ++i) {
    const ChosenMetric& m = metrics[i];
    const bool max = m.goal == Goal::Max;
    std::optional<Pick> pick;
    if (sort == m.name) pick = max ? Pick::Max : Pick::Min;
    else if (sort == m.name + ":last") pick = Pick::Last;
    else if (sort == m.name + ":min") pick = Pick::Min;
    else if (sort == m.name + ":max") pick = Pick::Max;
    // Best first: a score highest first, anything else lowest first.
    if (pick) return SortSpec{MetricColumn{i, *pick, sort}, std::nullopt, max};
  }
  if (std::find(known_keys.begin(), known_keys.end(), sort) != known_keys.end())
    return SortSpec{std::nullopt, sort, false};
  return core::ZilkError::message("--sort " + sort + ": no such metric or configuration key among the runs");
}

double mean_of(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

// The sample standard deviation (n - 1); NaN below two values.
double std_of(const std::vector<double>& v, double mean) {
  if (v.size() < 2) return NAN;
  double sq = 0;
  for (double x : v) sq += (x - mean) * (x - mean);
  return std::sqrt(sq / static_cast<double>(v.size() - 1));
}

std::string csv_line(const std::vector<std::string>& cells) {
  std::vector<std::string_view> views(cells.begin(), cells.end());
  std::string out;
  store::append_row(out, views);
  return out;
}

JsonValue number_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return JsonValue();
  return JsonValue(*v);
}

// The runs one per row.
core::Result<std::string> format_each_run(const std::vector<ComparedRun>& runs, const std::vector<ChosenMetric>& metrics,
                                          const std::optional<SortSpec>& sort, CompareFormat format) {
  const std::vector<std::string> keys = differing_keys(runs);
  const std::vector<MetricColumn> columns = metric_columns(metrics);
  std::vector<size_t> order(runs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (sort) {
    auto value = [&](const ComparedRun& r) -> SortValue {
      if (sort->key) return config_sort_value(r.config, *sort->key);
      auto it = r.metrics.find(metrics[sort->column->metric].name);
      if (it == r.metrics.end()) return {};
      return {pick_of(it->second, sort->column->pick), std::nullopt};
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return sorts_before(value(runs[a]), value(runs[b]), sort->descending);
    });
  }

  if (format == CompareFormat::Json) {
    std::string out;
    for (size_t i : order) {
      const ComparedRun& r = runs[i];
      JsonValue::Object config;
      for (const auto& [k, v] : r.config) config.emplace_back(k, v);
      JsonValue::Object values;
      for (const ChosenMetric& m : metrics) {
        auto it = r.metrics.find(m.name);
        if (it == r.metrics.end()) {
          values.emplace_back(m.name, JsonValue());
          continue;
        }
        const store::MetricStats& s = it->second;
        const std::optional<double> best = m.goal == Goal::Max ? s.max : s.min;
        values.emplace_back(m.name, JsonValue(JsonValue::Object{{"last", number_or_null(s.last)},
                                                                {"best", number_or_null(best)},
                                                                {"min", number_or_null(s.min)},
                                                                {"max", number_or_null(s.max)},
                                                                {"goal", m.goal == Goal::Max ? "max" : "min"},
                                                                {"count", s.count}}));
      }
      JsonValue::Object o{{"run", r.shown},
                          {"name", r.name ? JsonValue(*r.name) : JsonValue()},
                          {"config", JsonValue(std::move(config))},
                          {"metrics", JsonValue(std::move(values))}};
      out += core::to_json_compact(JsonValue(std::move(o)));
      out.push_back('\n');
    }
    return out;
  }

  const bool names = std::any_of(runs.begin(), runs.end(), [](const ComparedRun& r) { return r.name.has_value(); });
  const bool csv = format == CompareFormat::Csv;
  std::vector<std::string> header{csv ? "run" : "RUN"};
  if (names) header.push_back(csv ? "name" : "NAME");
  for (const std::string& k : keys) header.push_back(csv ? k : core::escape_for_terminal(k));
  for (const MetricColumn& c : columns) header.push_back(csv ? c.header : core::escape_for_terminal(c.header));
  std::vector<std::vector<std::string>> rows;
  for (size_t i : order) {
    const ComparedRun& r = runs[i];
    auto text = [&](const std::string& s) { return csv ? s : core::escape_for_terminal(s); };
    const std::string none = csv ? "" : "-";
    std::vector<std::string> row{text(r.shown)};
    if (names) row.push_back(r.name ? text(*r.name) : none);
    for (const std::string& k : keys) {
      auto it = r.config.find(k);
      row.push_back(it == r.config.end() ? none : text(config_text(it->second)));
    }
    for (const MetricColumn& c : columns) {
      auto it = r.metrics.find(metrics[c.metric].name);
      if (it == r.metrics.end()) {
        row.push_back(none);
        continue;
      }
      const double v = *pick_of(it->second, c.pick);
      std::string cell;
      if (csv) put_csv_number(cell, v);
      row.push_back(std::move(cell));
    }
    rows.push_back(std::move(row));
  }
  if (!csv) {
    // Each metric column in the metric's unit and one notation down it.
    const size_t first = rows.empty() ? 0 : rows.front().size() - columns.size();
    for (size_t k = 0; k < columns.size(); ++k) {
      const std::string& name = metrics[columns[k].metric].name;
      std::vector<double> values;
      std::vector<size_t> at;
      for (size_t j = 0; j < order.size(); ++j) {
        auto it = runs[order[j]].metrics.find(name);
        if (it == runs[order[j]].metrics.end()) continue;
        values.push_back(*pick_of(it->second, columns[k].pick));
        at.push_back(j);
      }
      const std::vector<std::string> shown = core::format_column(values, core::unit_of(name));
      for (size_t m = 0; m < at.size(); ++m) rows[at[m]][first + k] = shown[m];
    }
  }
  if (!csv) return render_table(header, rows);
  std::string out = csv_line(header);
  for (const auto& row : rows) out += csv_line(row);
  return out;
}

// Mean, spread and count of one column over a group's runs (the runs that
// have the metric).
struct Spread {
  double mean = NAN, std = NAN;
  uint64_t n = 0;
};

core::Result<std::string> format_groups(const std::vector<ComparedRun>& runs, const std::vector<ChosenMetric>& metrics,
                                        const std::optional<SortSpec>& sort, const std::vector<std::string>& group_by,
                                        CompareFormat format) {
  const std::vector<MetricColumn> columns = metric_columns(metrics);
  // Groups in order of their first run.
  struct Group {
    std::vector<std::optional<JsonValue>> values;
    std::vector<size_t> members;
    std::vector<Spread> spreads;
  };
  std::vector<Group> groups;
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < runs.size(); ++i) {
    std::vector<std::optional<JsonValue>> values;
    std::string id;
    for (const std::string& k : group_by) {
      auto it = runs[i].config.find(k);
      if (it == runs[i].config.end()) {
        values.emplace_back();
        id += "\x01-";
      } else {
        values.emplace_back(it->second);
        id += "\x01" + core::to_json_compact(it->second);
      }
    }
    auto [at, fresh] = index.emplace(id, groups.size());
    if (fresh) groups.push_back({std::move(values), {}, {}});
    groups[at->second].members.push_back(i);
  }
  for (Group& g : groups) {
    for (const MetricColumn& c : columns) {
      std::vector<double> values;
      for (size_t i : g.members) {
        auto it = runs[i].metrics.find(metrics[c.metric].name);
        if (it != runs[i].metrics.end()) values.push_back(*pick_of(it->second, c.pick));
      }
      Spread s;
      s.n = values.size();
      if (!values.empty()) {
        s.mean = mean_of(values);
        s.std = std_of(values, s.mean);
      }
      g.spreads.push_back(s);
    }
  }

  std::vector<size_t> order(groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (sort) {
    auto value = [&](const Group& g) -> SortValue {
      if (sort->key) {
        for (size_t k = 0; k < group_by.size(); ++k) {
          if (group_by[k] != *sort->key) continue;
          if (!g.values[k]) return {};
          std::map<std::string, JsonValue> one{{group_by[k], *g.values[k]}};
          return config_sort_value(one, group_by[k]);
        }
        return {};
      }
      for (size_t c = 0; c < columns.size(); ++c)
        if (columns[c].metric == sort->column->metric && columns[c].pick == sort->column->pick)
          return {g.spreads[c].n ? std::optional<double>(g.spreads[c].mean) : std::nullopt, std::nullopt};
      // The extreme not shown for the metric: its mean over the group.
      std::vector<double> values;
      for (size_t i : g.members) {
        auto it = runs[i].metrics.find(metrics[sort->column->metric].name);
        if (it != runs[i].metrics.end()) values.push_back(*pick_of(it->second, sort->column->pick));
      }
      if (values.empty()) return {};
      return {mean_of(values), std::nullopt};
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return sorts_before(value(groups[a]), value(groups[b]), sort->descending);
    });
  }

  if (format == CompareFormat::Json) {
    std::string out;
    for (size_t gi : order) {
      const Group& g = groups[gi];
      JsonValue::Object key;
      for (size_t k = 0; k < group_by.size(); ++k) key.emplace_back(group_by[k], g.values[k] ? *g.values[k] : JsonValue());
      JsonValue::Array members;
      for (size_t i : g.members) members.emplace_back(runs[i].shown);
      JsonValue::Object values;
      for (size_t m = 0; m < metrics.size(); ++m) {
        auto spread = [&](const Spread& s) {
          return JsonValue(JsonValue::Object{
              {"mean", number_or_null(s.n ? std::optional<double>(s.mean) : std::nullopt)},
              {"std", number_or_null(s.std)},
              {"n", s.n}});
        };
        values.emplace_back(metrics[m].name,
                            JsonValue(JsonValue::Object{{"last", spread(g.spreads[2 * m])},
                                                        {"best", spread(g.spreads[2 * m + 1])},
                                                        {"goal", metrics[m].goal == Goal::Max ? "max" : "min"}}));
      }
      JsonValue::Object o{{"group", JsonValue(std::move(key))},
                          {"n", static_cast<uint64_t>(g.members.size())},
                          {"runs", JsonValue(std::move(members))},
                          {"metrics", JsonValue(std::move(values))}};
      out += core::to_json_compact(JsonValue(std::move(o)));
      out.push_back('\n');
    }
    return out;
  }

  const bool csv = format == CompareFormat::Csv;
  std::vector<std::string> header;
  for (const std::string& k : group_by) header.push_back(csv ? k : core::escape_for_terminal(k));
  header.push_back(csv ? "n" : "N");
  for (const MetricColumn& c : columns) {
    if (csv) {
      header.push_back(c.header + ":mean");
      header.push_back(c.header + ":std");
      header.push_back(c.header + ":n");
    } else {
      header.push_back(core::escape_for_terminal(c.header));
    }
  }
  std::vector<std::vector<std::string>> rows;
  for (size_t gi : order) {
    const Group& g = groups[gi];
    std::vector<std::string> row;
    for (const auto& v : g.values) {
      if (!v) row.push_back(csv ? "" : "-");
      else row.push_back(csv ? config_text(*v) : core::escape_for_terminal(config_text(*v)));
    }
    row.push_back(std::to_string(g.members.size()));
    for (const Spread& s : g.spreads) {
      if (csv) {
        std::string mean, std;
        if (s.n) put_csv_number(mean, s.mean);
        if (s.n > 1) put_csv_number(std, s.std);
        row.push_back(std::move(mean));
        row.push_back(std::move(std));
        row.push_back(std::to_string(s.n));
        continue;
      }
      if (s.n == 0) {
        row.push_back("-");
        continue;
      }
      std::string cell = format_mean_std(s.mean, s.std, s.n);
      if (s.n != g.members.size()) cell += " (n=" + std::to_string(s.n) + ")";
      row.push_back(std::move(cell));
    }
    rows.push_back(std::move(row));
  }
  if (!csv) return render_table(header, rows);
  std::string out = csv_line(header);
  for (const auto& row : rows) out += csv_line(row);
  return out;
}

// "val/loss", "val/loss:min" or "val/loss:max" as a chosen metric.
ChosenMetric parse_metric(const std::string& spec) {
  for (const auto& [suffix, goal] : {std::pair{":min", Goal::Min}, std::pair{":max", Goal::Max}}) {
    const std::string_view s(suffix);
    if (spec.size() > s.size() && spec.compare(spec.size() - s.size(), s.size(), s) == 0)
      return {spec.substr(0, spec.size() - s.size()), goal};
  }
  return {spec, goal_of(spec)};
}

}  // namespace

Goal goal_of(std::string_view metric) {
  const size_t slash = metric.rfind('/');
  const std::string last = lower(slash == std::string_view::npos ? metric : metric.substr(slash + 1));
  // The name's words: "val_acc@1" is val, acc, 1.
  std::vector<std::string> words;
  std::string word;
  for (char c : last + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  const auto has = [&](std::span<const std::string_view> set) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
      return std::find(set.begin(), set.end(), w) != set.end();
    });
  };
  if (has(kCostWords)) return Goal::Min;
  if (has(kScoreWords)) return Goal::Max;
  return Goal::Min;
}

std::string config_text(const JsonValue& v) {
  if (v.is_string()) return v.as_string();
  return core::to_json_compact(v);
}

std::string format_mean_std(double mean, double std, uint64_t n) {
  if (n < 2 || !std::isfinite(std) || !std::isfinite(mean)) return shown_value(mean) + " \u00b1 " + (n < 2 ? "-" : shown_value(std));
  if (std <= std::fabs(mean) * 1e-12) {
    // Equal values but for the last bits of their sum.
    char m[64];
    std::snprintf(m, sizeof m, "%.15g", mean);
    return std::string(m) + " \u00b1 0";
  }
  // The place of the standard deviation's second significant digit.
  const int place = static_cast<int>(std::floor(std::log10(std))) - 1;
  char m[512], s[64];
  if (place < 0) {
    const int decimals = std::min(-place, 340);
    std::snprintf(m, sizeof m, "%.*f", decimals, mean);
    std::snprintf(s, sizeof s, "%.*f", std::min(decimals, 40), std);
  } else {
    const double unit = std::pow(10.0, place);
    std::snprintf(m, sizeof m, "%.0f", std::round(mean / unit) * unit);
    std::snprintf(s, sizeof s, "%.0f", std::round(std / unit) * unit);
  }
  std::string mean_text = m;
  if (mean_text == "-0" || mean_text.find_first_not_of("-0.") == std::string::npos) mean_text.erase(0, mean_text[0] == '-');
  return mean_text + " \u00b1 " + s;
}

bool is_pair_form(const CompareQuery& q) {
  if (q.paths.size() != 2 || q.project || !q.metrics.empty() || q.sort || !q.group_by.empty() || q.json || q.csv)
    return false;
  return std::all_of(q.paths.begin(), q.paths.end(), [](const fs::path& p) { return store::names_a_run(p); });
}

core::Result<std::string> format_compare_runs(const std::vector<ComparedRun>& runs,
                                              const std::vector<ChosenMetric>& metrics,
                                              const std::optional<std::string>& sort,
                                              const std::vector<std::string>& group_by, CompareFormat format) {
  std::set<std::string> known;
  for (const ComparedRun& r : runs)
    for (const auto& [k, v] : r.config) known.insert(k);
  for (const std::string& k : group_by)
    if (!known.count(k)) return core::ZilkError::message("--group-by " + k + ": no run has this configuration key");
  std::optional<SortSpec> spec;
  if (sort) {
    auto s = sort_spec(*sort, metrics, std::vector<std::string>(known.begin(), known.end()));
    if (!s) return s.error();
    spec = *s;
  }
  if (!group_by.empty()) return format_groups(runs, metrics, spec, group_by, format);
  return format_each_run(runs, metrics, spec, format);
}

CmdStatus cmd_compare_runs(const CompareQuery& query) {
  auto named = store::runs_named(query.paths, query.project, print_run_warning);
  if (!named) return named.error();
  if (named->empty()) {
    std::fputs(query.json || query.csv ? "" : "no runs found\n", stdout);
    return {};
  }

  // Each run's metrics and configuration, several runs at once.
  std::vector<ComparedRun> runs(named->size());
  std::vector<std::optional<core::ZilkError>> failed(named->size());
  std::vector<store::SkippedLines> skipped(named->size());
  core::for_each_index(named->size(), std::min<size_t>(core::usable_cpus(), 16), [&](size_t i) {
    const store::NamedRun& n = (*named)[i];
    ComparedRun& r = runs[i];
    if (n.info) r.name = n.info->run_name;
    const fs::path dir = store::run_dir_of(n.path);
    r.config = config_of(dir);
    std::error_code ec;
    if (!fs::exists(store::resolve_metrics(n.path), ec)) return;  // nothing logged yet
    auto stats = store::metric_stats(n.path, query.skip_bad_lines ? &skipped[i] : nullptr);
    if (!stats) failed[i] = stats.error();
    else r.metrics = std::move(*stats);
  });
  for (size_t i = 0; i < runs.size(); ++i) {
    if (failed[i]) return explain_bad_line(*failed[i]);
    warn_skipped(skipped[i]);
  }

  // Shown by directory name; by path where two share one.
  std::map<std::string, size_t> uses;
  for (const store::NamedRun& n : *named) ++uses[run_display_name(n.path)];
  for (size_t i = 0; i < runs.size(); ++i) {
    const fs::path& p = (*named)[i].path;
    runs[i].shown = run_display_name(p);
    if (uses[runs[i].shown] > 1) runs[i].shown = core::escape_for_terminal(store::run_dir_of(p).native());
  }

  std::vector<ChosenMetric> metrics;
  for (const std::string& m : query.metrics) metrics.push_back(parse_metric(m));
  if (metrics.empty()) {
    std::set<std::string> all;
    for (const ComparedRun& r : runs)
      for (const auto& [name, s] : r.metrics)
        if (name.rfind("sys/", 0) != 0) all.insert(name);
    for (const std::string& name : all) metrics.push_back({name, goal_of(name)});
  }
  // A metric sorted by but not chosen joins the columns.
  if (query.sort) {
    const ChosenMetric wanted = parse_metric(query.sort->size() > 5 && query.sort->ends_with(":last")
                                                 ? query.sort->substr(0, query.sort->size() - 5)
                                                 : *query.sort);
    const bool chosen = std::any_of(metrics.begin(), metrics.end(), [&](const ChosenMetric& m) { return m.name == wanted.name; });
    const bool logged = std::any_of(runs.begin(), runs.end(), [&](const ComparedRun& r) { return r.metrics.count(wanted.name) > 0; });
    if (!chosen && logged) metrics.push_back({wanted.name, goal_of(wanted.name)});
  }

  const CompareFormat format = query.json ? CompareFormat::Json : query.csv ? CompareFormat::Csv : CompareFormat::Table;
  auto out = format_compare_runs(runs, metrics, query.sort, query.group_by, format);
  if (!out) return out.error();
  std::fwrite(out->data(), 1, out->size(), stdout);
  std::fflush(stdout);
  return {};
}

std::vector<std::vector<std::optional<JsonValue>>> config_columns(const fs::path& log_dir,
                                                                  const std::vector<store::RunInfo>& runs,
                                                                  const std::vector<std::string>& keys) {
  std::vector<std::vector<std::optional<JsonValue>>> out(runs.size());
  core::for_each_index(runs.size(), std::min<size_t>(core::usable_cpus(), 8), [&](size_t i) {
    const auto config = config_of(log_dir / runs[i].name);
    for (const std::string& k : keys) {
      auto it = config.find(k);
      out[i].push_back(it == config.end() ? std::nullopt : std::optional<JsonValue>(it->second));
    }
  });
  return out;
}

}  // namespace zilk::cli
