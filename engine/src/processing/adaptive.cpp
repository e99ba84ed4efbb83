#include "engine/src/processing/adaptive.h"

namespace nuvela::processing {

AttenuationLimit AdaptiveStrength::step(float) { return {limit_db_ < 39.5f, limit_db_}; }

float AdaptiveStrength::noise_floor() const { return kNoFloor; }

std::optional<float> AdaptiveStrength::noise_floor_db() const { return std::nullopt; }

}  // namespace nuvela::processing
