#include "engine/src/latency.h"

#include <algorithm>

namespace nuvela::latency {

OutputStage::OutputStage(uint32_t out_rate, uint64_t base_fill, uint64_t capacity)
    : rate_(double(std::max<uint32_t>(out_rate, 1))),
      resampler_(48000, std::max<uint32_t>(out_rate, 1), kBlock),
      held_(kBlock),
      fade_(kBlock),
      last_block_(kBlock),
      base_fill_(base_fill),
      capacity_(capacity),
      out_rate_(std::max<uint32_t>(out_rate, 1)) {
  update_target();
}

void OutputStage::set_device_frames(uint64_t frames) {
  device_frames_ = frames;
  update_target();
}

void OutputStage::update_target() {
  target_ = std::min(capacity_ / 2, base_fill_ + std::max<uint64_t>(device_frames_, out_rate_ / 200));
  target_fill_ = double(target_);
}

size_t OutputStage::push(std::span<const float> block, uint64_t, double, std::vector<float>& out) {
  ++blocks_;
  const size_t before = out.size();
  resampler_.process(block, out);
  return out.size() - before;
}

}  // namespace nuvela::latency
