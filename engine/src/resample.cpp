#include "engine/src/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/src/sinc_resampler.h"
#include "platform/core/convert.h"

namespace nuvela::resample {

namespace {

constexpr size_t kMinChunk = 16;
constexpr double kMaxRelativeChange = 1.02;
constexpr double kMinRelative = 1.0 / 1.02;
constexpr double kRatioDeadband = 1e-9;

std::unique_ptr<SincResampler> make_inner(double ratio, size_t chunk) {
  auto inner = SincResampler::create(ratio, kMaxRelativeChange, chunk);
  if (!inner) {
    // Positive device rates make this impossible; a broken invariant must not go on silently.
    std::fputs("paramètres de rééchantillonnage valides\n", stderr);
    std::abort();
  }
  return inner;
}

}  // namespace

Resampler::Resampler(uint32_t from_rate, uint32_t to_rate, uint64_t chunk)
    : chunk_(std::max<uint64_t>(chunk, kMinChunk)),
      nominal_ratio_(double(to_rate) / double(from_rate)),
      from_rate_(from_rate),
      to_rate_(to_rate) {
  input_.reserve(8 * chunk_);
  if (from_rate != to_rate) {
    install(make_inner(nominal_ratio_, chunk_));
  } else {
    standby_ = make_inner(nominal_ratio_, chunk_);
    output_buffer_.reserve(max_output() + 8);
  }
}

Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

uint64_t Resampler::max_output() const {
  return uint64_t(std::floor(double(chunk_) * nominal_ratio_ * kMaxRelativeChange + 10.0));
}

void Resampler::install(std::unique_ptr<SincResampler> inner) {
  output_buffer_.assign(max_output() + 8, 0.0f);
  inner_ = std::move(inner);
}

void Resampler::run_chunk(std::span<const float> chunk, std::vector<float>& out) {
  const size_t produced = inner_->process(chunk, output_buffer_);
  const size_t skipped = std::min<uint64_t>(produced, skip_);
  skip_ -= skipped;
  out.insert(out.end(), output_buffer_.begin() + skipped, output_buffer_.begin() + produced);
}

void Resampler::process(std::span<const float> samples, std::vector<float>& out) {
  if (!inner_) {
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  }
  // Complete the waiting chunk first, then take whole chunks straight from the caller's
  // samples, so the waiting buffer never holds more than one chunk and never grows.
  if (!input_.empty()) {
    const size_t take = std::min<size_t>(chunk_ - input_.size(), samples.size());
    input_.insert(input_.end(), samples.begin(), samples.begin() + take);
    samples = samples.subspan(take);
    if (input_.size() < chunk_) return;
    run_chunk(input_, out);
    input_.clear();
  }
  while (samples.size() >= chunk_) {
    run_chunk(samples.first(chunk_), out);
    samples = samples.subspan(chunk_);
  }
  input_.insert(input_.end(), samples.begin(), samples.end());
}

void Resampler::prime(std::span<const float> history) {
  if (inner_) return;
  install(standby_ ? std::move(standby_) : make_inner(nominal_ratio_, chunk_));
  // Spend the converter's start-up on audio that was already played, so that what it produces
  // next continues exactly where that audio ended. Pass-through mode left the waiting buffer
  // empty, and its room takes the priming chunk.
  input_.assign(chunk_, 0.0f);
  const size_t n = std::min<size_t>(chunk_, history.size());
  std::copy(history.end() - n, history.end(), input_.end() - n);
  const size_t produced = inner_->process(input_, output_buffer_);
  input_.clear();
  const double withheld = std::round(double(chunk_) * nominal_ratio_);
  skip_ = uint64_t(std::max(withheld - double(produced), 0.0));
}

void Resampler::set_relative_ratio(double r) {
  if (!inner_) return;
  r = std::clamp(r, kMinRelative, kMaxRelativeChange);
  if (std::fabs(r - relative_ratio_) <= kRatioDeadband) return;
  if (inner_->set_ratio(nominal_ratio_ * r)) relative_ratio_ = r;
}

uint64_t Resampler::delay() const {
  if (!inner_) return 0;
  return saturating_cast<uint64_t>(std::floor(double(inner_->sinc_len()) * inner_->ratio() * 0.5));
}

std::vector<float> resample_buffer(std::span<const float> samples, uint32_t from_rate,
                                   uint32_t to_rate) {
  if (from_rate == to_rate) return {samples.begin(), samples.end()};
  // A device that reports no rate gives nothing to convert to or from (and no division by 0).
  if (from_rate == 0 || to_rate == 0) return {};
  const uint64_t target = uint64_t(samples.size()) * to_rate / from_rate;
  Resampler resampler(from_rate, to_rate, std::max<uint64_t>(from_rate / 100, kMinChunk));
  std::vector<float> result;
  result.reserve(target + 4 * resampler.chunk());
  resampler.process(samples, result);
  const std::vector<float> zeros(resampler.chunk(), 0.0f);
  while (result.size() < target) resampler.process(zeros, result);
  result.resize(target);
  return result;
}

}  // namespace nuvela::resample
