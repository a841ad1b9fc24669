#include "engine/anomaly.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/processor.h"

namespace zilk::engine {

namespace {

// Fewer earlier values than this and the spread means nothing yet.
constexpr size_t kMinHistory = 5;

// "-4.2", "95.4": exactly one digit after the point, sign kept. Room for
// every finite double: up to 309 digits before the point, sign, point, one.
std::string one_decimal(double z) {
  char buf[320];
  auto res = std::to_chars(buf, buf + sizeof buf, z, std::chars_format::fixed, 1);
  return std::string(buf, res.ptr);
}

// Equal as stored: 0.0 and -0.0 differ, which only makes the shortcut rarer.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Skipping the two passes without changing an alert.
//
// Notation: u = 2^-53; the history h_1..h_n (5 <= n <= 50) has the real
// mean mu and S = sum (h_i - mu)^2; the passes compute mean_c, s_c and
// z_c = fl(fl(x - mean_c) / s_c), and report iff s_c >= eps and |z_c| > 4.
//
// 1. What the passes can compute. With A = sum |h_i| / n and n A < 2^1020
//    (no overflow in the first pass), the standard bounds for recursive
//    summation give |mean_c - mu| <= gamma_n A + 2^-1075, and as the second
//    pass adds non-negative terms, s_c^2 >= (1 - (n+5)u) S/(n-1) - 2^-1073
//    (with or without fused multiply-adds; an overflow only makes s_c
//    larger). So if, in real arithmetic,
//        (1 + u) (|x - mu| + gamma_n A + 2^-1075) < 4 sqrt(V),
//        V = (1 - (n+5)u) S/(n-1) - 2^-1073 > 0,
//    then |fl(x - mean_c)| / s_c < 4, and as rounding is monotone and 4 is a
//    double, |z_c| <= 4: no alert, whatever s_c.
//
// 2. The running sums. p_ and q_ hold sum y_i and sum y_i^2 with
//    y_i = fl(h_i - c), c = centre_. Each add or removal rounds by at most
//    u times its result (the square by u y^2, plus 2^-1075 should it
//    underflow); remember/forget add these at twice the rate to ep_ and
//    eq_, so |p_ - sum y_i| <= ep_ and |q_ - sum y_i^2| <= eq_ hold whatever
//    the rounding of ep_ and eq_ themselves. An overflow leaves a sum not
//    finite until the next rebase, and every test below then fails.
//    As y_i = (h_i - c)(1 +- u), with Q = sum (h_i - c)^2, P = sum (h_i - c)
//    and B = sum |h_i - c| <= sqrt(n Q):
//        Q within (q_ +- eq_)(1 +- 3u),  |P - p_| <= ep_ + u B,
//        S = Q - P^2/n,  mu = c + P/n,  A <= |c| + B/n,
//    which surely_quiet turns into an upper bound of the left side and a
//    lower bound of V in item 1, with generous constants.
//
// 3. Rounding of the bounds themselves. They take about 30 operations in
//    double (dividing by n or n - 1 is multiplying by the rounded
//    reciprocal). Each combines non-negative terms or subtracts two stored
//    doubles (q_ - eq_, x - c), moving a result by a relative few u at
//    most, except the one cancellation S_lo = Q_lo - P_hi^2/n: it loses at
//    most about 40u Q_hi, which the conditioning gate Q_hi <= 2^16 S_lo
//    makes a relative 2^-30 of S_lo; V >= 2^-900 makes the absolute 2^-1070
//    terms and any underflow negligible as well. The test compares with
//    z (1 - 1e-3) instead of z, a margin far above all these slips, so the
//    real inequality of item 1 holds whenever the test passes.
//
// Everything else gets the passes: data whose spread is tiny against their
// size (gamma_n A is then not small against s), huge or tiny magnitudes,
// a centre far from the mean, and samples near the threshold.
constexpr double kU = 0x1p-53;
constexpr double kTiny = 0x1p-1070;  // above every underflow slip of one operation

// 1 / n for every history size, rounded as the division at run time rounds
// it (the compiler divides in the same IEEE arithmetic): a table lookup in
// place of two divisions per sample.
constexpr auto kReciprocals = [] {
  std::array<double, AnomalyDetector::kWindow + 1> r{};
  for (size_t n = 1; n < r.size(); ++n) r[n] = 1 / static_cast<double>(n);
  return r;
}();

}  // namespace

void AnomalyDetector::remember(double h) {
  const double y = h - centre_;
  const double y2 = y * y;
  p_ += y;
  ep_ += 2 * kU * std::abs(p_);
  q_ += y2;
  eq_ += 2 * kU * (std::abs(q_) + y2) + kTiny;
}

void AnomalyDetector::forget(double h) {
  const double y = h - centre_;
  const double y2 = y * y;
  p_ -= y;
  ep_ += 2 * kU * std::abs(p_);
  q_ -= y2;
  eq_ += 2 * kU * (std::abs(q_) + y2) + kTiny;
}

void AnomalyDetector::rebase() {
  // Any centre is sound; one near the mean keeps the sums well conditioned.
  const double mean = centre_ + p_ / static_cast<double>(history_.size());
  centre_ = std::isfinite(mean) ? mean : history_.back();
  p_ = q_ = ep_ = eq_ = 0;
  since_rebase_ = 0;
  const double* h = history_.values();
  for (size_t i = 0; i < history_.size(); ++i) remember(h[i]);
}

bool AnomalyDetector::sums_are_stale() const {
  // The centre is more than about 5 s from the mean (p^2/n > 0.96 q), or a
  // large value that has left the history left its rounding behind in eq_,
  // or a sum is not finite. Only speed depends on this.
  const double n = static_cast<double>(history_.size());
  return !(p_ * p_ <= 0.96 * n * q_ && eq_ <= 0x1p-24 * q_ + 0x1p-900);
}

bool AnomalyDetector::surely_quiet(double x) const {
  const size_t size = history_.size();
  const double n = static_cast<double>(size);
  const double per_n = kReciprocals[size], per_n1 = kReciprocals[size - 1];
  const double c = centre_;
  // Q_hi >= Q >= Q_lo; b >= B; p_hi >= |P|; s_lo <= S; a >= A.
  const double q_hi = (q_ + eq_) * (1 + 8 * kU);
  const double q_lo = (q_ - eq_) * (1 - 8 * kU);
  const double b = std::sqrt(n * q_hi) * (1 + 4 * kU);
  const double p_hi = std::abs(p_) + ep_ + 2 * kU * b;
  const double s_lo = q_lo - p_hi * p_hi * per_n;
  const double a = std::abs(c) + b * per_n;
  // |x - mu| <= |w| + its rounding + |P - p_| / n.
  const double xc = x - c;
  const double w = xc - p_ * per_n;
  const double dev = std::abs(w) + 2 * kU * (std::abs(xc) + std::abs(p_) * per_n + std::abs(w)) +
                     (ep_ + 2 * kU * b) * per_n;
  const double num = dev + 2 * n * kU * a + kTiny;  // 2 n u >= gamma_n for n <= 50
  const double v = (1 - 2 * (n + 5) * kU) * s_lo * per_n1 - kTiny;
  // Written so that a NaN anywhere fails.
  return v >= 0x1p-900 && q_hi <= 0x1p16 * s_lo && n * a <= 0x1p1020 &&
         num * num <= quiet_z_ * quiet_z_ * v;
}

std::vector<core::AlertRecord> AnomalyDetector::detect(const core::Event& event) {
  std::vector<core::AlertRecord> alerts;
  if (auto sample = find_sample(event, metric_)) detect_sample(sample->value, sample->step, alerts);
  return alerts;
}

std::vector<core::AlertRecord> AnomalyDetector::detect_sample(double x, uint64_t step) {
  std::vector<core::AlertRecord> alerts;
  detect_sample(x, step, alerts);
  return alerts;
}

// The rare paths are kept out of line, so that the usual one (a finite
// sample the pre-checks pass) stays a short run of arithmetic.
void AnomalyDetector::report_non_finite(double x, uint64_t step, std::vector<core::AlertRecord>& alerts) const {
  std::string msg = name_ + " became " + (std::isnan(x) ? "NaN" : "infinite") + " at step " + std::to_string(step) +
                    " \u2014 you may want to pause and check your data.";
  alerts.push_back(core::AlertRecord{core::Severity::Critical, std::move(msg), step});
}

void AnomalyDetector::two_passes(double x, uint64_t step, std::vector<core::AlertRecord>& alerts) const {
  const size_t n = history_.size();
  const double* h = history_.values();  // oldest first
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += h[i];
  const double mean = sum / static_cast<double>(n);
  double sq = 0;
  for (size_t i = 0; i < n; ++i) sq += (h[i] - mean) * (h[i] - mean);
  const double s = std::sqrt(sq / static_cast<double>(n - 1));
  if (s >= std::numeric_limits<double>::epsilon()) {
    const double z = (x - mean) / s;
    if (std::abs(z) > z_) {
      std::string msg = name_ + " spiked at step " + std::to_string(step) + " (z-score " + one_decimal(z) +
                        ") \u2014 this may be a transient blip.";
      alerts.push_back({core::Severity::Warning, std::move(msg), step});
    }
  }
}

bool AnomalyDetector::goes_to_precheck(double x) const {
  const size_t n = history_.size();
  const bool repeats_all = n > 0 && same_run_ == n && same_bits(x, history_.back());
  return std::isfinite(x) && n >= kMinHistory && !repeats_all;
}

void AnomalyDetector::detect_sample(double x, uint64_t step, std::vector<core::AlertRecord>& alerts) {
  if (!std::isfinite(x)) [[unlikely]] {
    report_non_finite(x, step, alerts);
    return;
  }
  if (goes_to_precheck(x) && !surely_quiet(x)) [[unlikely]]
    two_passes(x, step, alerts);
  take(x);
}

void AnomalyDetector::take(double x) {
  const size_t n = history_.size();
  same_run_ = n > 0 && same_bits(x, history_.back()) ? std::min(same_run_ + 1, kWindow) : 1;
  if (history_.full()) forget(history_.front());
  remember(x);
  history_.push_back(x);  // drops the oldest of a full history
  // Starting afresh bounds the error sums and follows the mean as it moves:
  // at history sizes 1, 2, 4, ..., 32 and then every 4 kWindow values, or
  // sooner once the sums have gone stale (looked at every fourth value).
  ++since_rebase_;
  if (since_rebase_ >= (history_.full() ? 4 * kWindow : history_.size()) ||
      (since_rebase_ % 4 == 0 && sums_are_stale())) [[unlikely]]
    rebase();
}

#if defined(__SSE2__)

// surely_quiet's arithmetic in two lanes, operation for operation and in
// the same order, so that each lane's results are the scalar ones to the
// bit (SSE2's double operations are the same IEEE operations, and nothing
// here fuses or reorders them).
unsigned AnomalyDetector::surely_quiet_pair(const AnomalyDetector& a, double xa, const AnomalyDetector& b,
                                            double xb) {
  auto both = [](double in_a, double in_b) { return _mm_set_pd(in_b, in_a); };
  auto all = [](double v) { return _mm_set1_pd(v); };
  const __m128d sign_off = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  auto abs = [sign_off](__m128d v) { return _mm_and_pd(v, sign_off); };
  const size_t size_a = a.history_.size(), size_b = b.history_.size();
  const __m128d n = both(static_cast<double>(size_a), static_cast<double>(size_b));
  const __m128d per_n = both(kReciprocals[size_a], kReciprocals[size_b]);
  const __m128d per_n1 = both(kReciprocals[size_a - 1], kReciprocals[size_b - 1]);
  const __m128d c = both(a.centre_, b.centre_);
  const __m128d p = both(a.p_, b.p_), ep = both(a.ep_, b.ep_);
  const __m128d q = both(a.q_, b.q_), eq = both(a.eq_, b.eq_);
  const __m128d two_u = all(2 * kU);
  const __m128d q_hi = _mm_mul_pd(_mm_add_pd(q, eq), all(1 + 8 * kU));
  const __m128d q_lo = _mm_mul_pd(_mm_sub_pd(q, eq), all(1 - 8 * kU));
  const __m128d bound = _mm_mul_pd(_mm_sqrt_pd(_mm_mul_pd(n, q_hi)), all(1 + 4 * kU));
  const __m128d p_hi = _mm_add_pd(_mm_add_pd(abs(p), ep), _mm_mul_pd(two_u, bound));
  const __m128d s_lo = _mm_sub_pd(q_lo, _mm_mul_pd(_mm_mul_pd(p_hi, p_hi), per_n));
  const __m128d mag = _mm_add_pd(abs(c), _mm_mul_pd(bound, per_n));
  const __m128d xc = _mm_sub_pd(both(xa, xb), c);
  const __m128d w = _mm_sub_pd(xc, _mm_mul_pd(p, per_n));
  const __m128d slips = _mm_add_pd(_mm_add_pd(abs(xc), _mm_mul_pd(abs(p), per_n)), abs(w));
  const __m128d dev = _mm_add_pd(_mm_add_pd(abs(w), _mm_mul_pd(two_u, slips)),
                                 _mm_mul_pd(_mm_add_pd(ep, _mm_mul_pd(two_u, bound)), per_n));
  const __m128d num =
      _mm_add_pd(_mm_add_pd(dev, _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(all(2), n), all(kU)), mag)), all(kTiny));
  const __m128d shrink = _mm_sub_pd(all(1), _mm_mul_pd(_mm_mul_pd(all(2), _mm_add_pd(n, all(5))), all(kU)));
  const __m128d v = _mm_sub_pd(_mm_mul_pd(_mm_mul_pd(shrink, s_lo), per_n1), all(kTiny));
  const __m128d quiet_z = both(a.quiet_z_, b.quiet_z_);
  const __m128d quiet =
      _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(v, all(0x1p-900)), _mm_cmple_pd(q_hi, _mm_mul_pd(all(0x1p16), s_lo))),
                 _mm_and_pd(_mm_cmple_pd(_mm_mul_pd(n, mag), all(0x1p1020)),
                            _mm_cmple_pd(_mm_mul_pd(num, num), _mm_mul_pd(_mm_mul_pd(quiet_z, quiet_z), v))));
  return static_cast<unsigned>(_mm_movemask_pd(quiet));
}

void AnomalyDetector::detect_pair(AnomalyDetector& a, double xa, AnomalyDetector& b, double xb, uint64_t step,
                                  std::vector<core::AlertRecord>& alerts) {
  if (!a.goes_to_precheck(xa) || !b.goes_to_precheck(xb)) {
    a.detect_sample(xa, step, alerts);
    b.detect_sample(xb, step, alerts);
    return;
  }
  const unsigned quiet = surely_quiet_pair(a, xa, b, xb);
  if (!(quiet & 1)) [[unlikely]]
    a.two_passes(xa, step, alerts);
  a.take(xa);
  if (!(quiet & 2)) [[unlikely]]
    b.two_passes(xb, step, alerts);
  b.take(xb);
}

#else

void AnomalyDetector::detect_pair(AnomalyDetector& a, double xa, AnomalyDetector& b, double xb, uint64_t step,
                                  std::vector<core::AlertRecord>& alerts) {
  a.detect_sample(xa, step, alerts);
  b.detect_sample(xb, step, alerts);
}

#endif

void AlertSettings::merge_json(const core::JsonValue& settings) {
  if (!settings.is_object()) return;
  for (const auto& [name, value] : settings.as_object()) {
    if (value.is_null()) {
      metrics[name] = std::nullopt;
    } else if (const core::JsonValue* z = value.is_object() ? value.find("z") : nullptr) {
      double v = z->is_double() ? z->as_double()
                 : z->is_uint() ? static_cast<double>(z->as_uint())
                 : z->is_int()  ? static_cast<double>(z->as_int())
                                : std::nan("");
      if (v > 0 && std::isfinite(v)) metrics[name] = v;
    }
  }
}

}  // namespace zilk::engine
