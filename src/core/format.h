// How values are shown to people: one rule for the terminal dashboard, the
// browser pages (src/web/pages/chart.js carries the same rule in
// JavaScript) and the tables `zilk compare` prints. Files, CSV exports and
// --json output keep every value exact; nothing here is for them.
//
// The rule:
//  - A value's unit comes from its metric's name (unit_of): bytes, byte
//    rates, other rates, percentages, seconds, degrees, watts, else a plain
//    number.
//  - A plain number keeps kPlainDigits significant digits, so that small
//    learning rates stay readable: fixed notation while its decimal exponent
//    lies in [-3, 5] (0.001234, 0.25, 12345, 123457; the integral digits are
//    never rounded away), scientific notation outside (4.6e-06, 1.235e+09).
//    Trailing zeros are dropped; zero is "0", NaN "NaN", infinities "inf"
//    and "-inf".
//  - Units keep kUnitDigits significant digits: bytes with SI prefixes of
//    1000 ("512 B", "3.34 GB"), rates as "52.6 kB/s" and "41k/s",
//    percentages "45.2%", degrees "65°C", watts "250 W", seconds as
//    durations ("250ms", "12.5s", "2m 01s", "1h 02m", "3d 04h").
//  - Digits are rounded from the value's shortest round-trip decimal form
//    (what the metric was logged as), half away from zero, so the rule needs
//    nothing but correctly rounded arithmetic and is the same in both
//    languages.
//  - A column (format_column) never mixes notations: when one plain value of
//    it needs scientific notation, all its plain values use it.
//  - Axis labels (format_ticks) show round tick values to the place of the
//    ticks' spacing, in one notation and, for bytes and rates, one prefix.
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zilk::core {

enum class Unit : uint8_t { Plain, Bytes, BytesPerSec, PerSec, Percent, Seconds, Celsius, Watts };

// The unit of a metric named `name`, from the end of its last "/" part
// (ASCII case ignored), as the machine sampler names its metrics:
//   *_bytes_per_sec, *_bytes_per_s        BytesPerSec
//   *_bytes, bytes                        Bytes
//   *_per_sec, *_per_s, *_per_second      PerSec
//   *_percent, *_pct, percent             Percent
//   *_secs, *_sec, *_seconds, secs        Seconds
//   *temp_c, *_celsius                    Celsius
//   *power_w, *_watts                     Watts
//   anything else                         Plain
Unit unit_of(std::string_view name);

inline constexpr int kPlainDigits = 4;
inline constexpr int kUnitDigits = 3;

// A plain number with `digits` significant digits (at least 1).
std::string format_number(double v, int digits = kPlainDigits);
// A value in its unit.
std::string format_value(double v, Unit unit);
// A value of the metric named `name`.
std::string format_metric(std::string_view name, double v);
// A duration in seconds: "0s", "12µs", "250ms", "12.5s", "2m 01s",
// "1h 02m", "3d 04h"; negative ones with a leading "-".
std::string format_duration(double secs);

// Values shown one under another: each as format_value would show it,
// except that plain notation is the same down the column.
std::vector<std::string> format_column(const std::vector<double>& values, Unit unit);
// Values of several metrics shown one under another (units[i] is values[i]'s,
// the two the same size): each in its unit, the plain ones in one notation.
std::vector<std::string> format_column(const std::vector<double>& values, const std::vector<Unit>& units);

// About `count` round values (1, 2 or 5 times a power of ten apart) from lo
// to hi, both included when they fall on one; nothing when lo or hi is not
// finite, just lo when hi <= lo.
std::vector<double> axis_ticks(double lo, double hi, size_t count);
// Labels of ascending ticks (as axis_ticks makes them) in `unit`.
std::vector<std::string> format_ticks(const std::vector<double>& ticks, Unit unit);

}  // namespace zilk::core
