// The values a training loop logs at each step, all moving: a noisy falling
// loss and its accuracy, a cosine learning rate, a noisy gradient norm and
// throughput (all needing 15 to 17 digits), the tokens seen (an integer),
// memory in GB (a few digits) and a validation loss. Shared by the benches
// whose streams move every value.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace zilk::bench {

inline const char* const kMovingNames[8] = {"loss",           "accuracy", "lr",        "grad_norm",
                                            "tokens_per_sec", "tokens",   "memory_gb", "val_loss"};

// The eight values of `step`, by index into kMovingNames.
inline void moving_values(uint64_t step, std::vector<std::pair<uint16_t, double>>& values) {
  uint64_t x = step * 6364136223846793005ull + 1442695040888963407ull;
  auto noise = [&x] {  // in [-0.5, 0.5)
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(x >> 11) * 0x1p-53 - 0.5;
  };
  const double t = static_cast<double>(step);
  const double loss = 0.3 + 2.2 * std::exp(-t / 400000.0) + 0.05 * noise();
  const double v[8] = {loss,
                       1.0 - loss / 3.0,
                       3e-4 * 0.5 * (1.0 + std::cos(3.141592653589793 * t / 2e6)),
                       1.0 + 0.3 * noise(),
                       120000.0 + 5000.0 * noise(),
                       4096.0 * (t + 1),
                       20.0 + static_cast<double>(step % 512) * 0.25,
                       loss + 0.05 + 0.01 * noise()};
  values.clear();
  for (uint16_t i = 0; i < 8; ++i) values.emplace_back(i, v[i]);
}

}  // namespace zilk::bench
