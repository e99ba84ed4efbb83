#include "engine/src/processing/agc.h"

namespace nuvela::processing {

Agc::Agc() {}

void Agc::process(std::span<float>) {}

void Agc::seed_gain(float gain_db) {
  gain_db_ = gain_db;
  prev_gain_db_ = gain_db;
  converged_ = true;
}

void Agc::set_limits(float target_db, float max_gain_db) {
  target_db_ = target_db;
  max_gain_db_ = max_gain_db;
}

}  // namespace nuvela::processing
