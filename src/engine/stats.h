// Ema: exponential moving average of one metric, published as "<name>_ema".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/processor.h"

namespace zilk::engine {

class Ema : public Processor {
 public:
  // `alpha` must lie in (0, 1]; the engine checks it before building one.
  // `name` is the derived metric's name (the source name plus "_ema").
  Ema(std::string name, double alpha, core::MetricId source)
      : name_(std::move(name)), alpha_(alpha), source_(source) {}

  // The new average after a finite sample of the source metric; NaN and
  // infinite samples are skipped and leave the average as it was.
  using Processor::on_event;
  void on_event(const core::Event& event, std::vector<DerivedMetric>& out) override;

  std::optional<double> value() const { return value_; }

 private:
  std::optional<double> value_;  // absent until the first finite sample
  std::string name_;
  double alpha_;
  core::MetricId source_;
};

}  // namespace zilk::engine
