#include "store/chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zilk::store {
namespace chunks_test {
namespace {

// A result that counts how many of its kind are alive.
struct Held {
  static std::atomic<int> alive;
  static std::atomic<int> most;
  uint64_t from = 0;
  bool live = false;

  explicit Held(uint64_t f) : from(f), live(true) { count(1); }
  Held(Held&& o) noexcept : from(o.from), live(o.live) { o.live = false; }
  Held& operator=(Held&& o) noexcept {
    if (live) count(-1);
    from = o.from;
    live = o.live;
    o.live = false;
    return *this;
  }
  Held(const Held&) = delete;
  ~Held() {
    if (live) count(-1);
  }
  static void count(int d) {
    const int now = alive.fetch_add(d) + d;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
};
std::atomic<int> Held::alive{0};
std::atomic<int> Held::most{0};

// Ranges are taken once each and in order, whatever order their work ends
// in; a failing take or a throwing work ends the run at its range, and
// nothing after it is taken; results held at once stay bounded.
TEST(InFileOrder, TakesInOrderStopsAtTheFirstFailureAndHoldsFewResults) {
  struct Case {
    const char* label;
    uint64_t end, chunk;
    uint64_t fail_take_at = UINT64_MAX;   // the take of this range fails
    uint64_t throw_work_at = UINT64_MAX;  // the work of this range throws
  };
  const Case cases[] = {
      {"empty", 0, 10},
      {"one range", 7, 10},
      {"ranges of one byte", 40, 1},
      {"last range short", 1003, 10},
      {"take fails", 500, 10, 7},
      {"first take fails", 500, 10, 0},
      {"work throws", 500, 10, UINT64_MAX, 12},
  };
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<int> pauses(c.end / c.chunk + 2);
    for (int& p : pauses) p = static_cast<int>(rng() % 300);
    Held::most = 0;
    std::vector<uint64_t> taken;
    const auto st = in_file_order(
        c.end, c.chunk,
        [&](uint64_t from, uint64_t to) {
          EXPECT_EQ(to, std::min(c.end, from + c.chunk));
          // Work that ends out of order.
          std::this_thread::sleep_for(std::chrono::microseconds(pauses[from / c.chunk]));
          if (from / c.chunk == c.throw_work_at) throw std::runtime_error("no memory for range");
          return Held(from);
        },
        [&](Held& h) -> core::Status {
          taken.push_back(h.from / c.chunk);
          // Now and then a slow take, so that work runs ahead of it.
          if (h.from / c.chunk % 5 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          if (h.from / c.chunk == c.fail_take_at) return core::ZilkError::message("disk full");
          return core::ok();
        });
    const uint64_t ranges = c.end == 0 ? 0 : (c.end - 1) / c.chunk + 1;
    const uint64_t after_failed_take = c.fail_take_at == UINT64_MAX ? UINT64_MAX : c.fail_take_at + 1;
    const uint64_t stop = std::min({ranges, after_failed_take, c.throw_work_at});
    std::vector<uint64_t> want(stop);
    for (uint64_t k = 0; k < stop; ++k) want[k] = k;
    EXPECT_EQ(taken, want);
    if (c.fail_take_at != UINT64_MAX) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().to_string(), "disk full");
    } else if (c.throw_work_at != UINT64_MAX) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().to_string().find("no memory for range"), std::string::npos) << st.error().to_string();
    } else {
      EXPECT_TRUE(st) << st.error().to_string();
    }
    EXPECT_EQ(Held::alive.load(), 0);
    EXPECT_LE(Held::most.load(), static_cast<int>(kRangesAhead) + 1);
  }
}

}  // namespace
}  // namespace chunks_test
}  // namespace zilk::store
