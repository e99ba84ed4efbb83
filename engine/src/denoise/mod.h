#pragma once
// The noise-suppression interface of the engine and the factory that picks a back end.
#include <cstdint>
#include <memory>
#include <span>

namespace nuvela::denoise {

// Works on mono f32 samples at 48 kHz in blocks of 480 samples, nominal range -1..1.
// Owned by exactly one processing chain and used only on that chain's thread.
class Denoiser {
 public:
  virtual ~Denoiser() = default;
  // Suppresses noise in the block, in place.
  virtual void process(std::span<float> block) = 0;
  // Starts afresh, as if newly created.
  virtual void reset() = 0;
  // Delay the back end adds, in samples at 48 kHz.
  virtual uint64_t latency_samples() const = 0;
  // Returns true when the back end applies the limit itself; false makes the chain mix the dry
  // signal in.
  virtual bool set_attenuation_limit(bool limit_on, float limit_db) = 0;
};

// Builds the network back end, falling back to the recurrent suppressor when the network cannot
// be set up. Never fails.
std::unique_ptr<Denoiser> create_denoiser();

}  // namespace nuvela::denoise
