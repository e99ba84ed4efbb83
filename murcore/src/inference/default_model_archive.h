#pragma once
// The model archive compiled into the program (murcore/models/default.tar.gz).
#include <cstdint>
#include <span>

namespace murcore {

std::span<const uint8_t> default_model_archive();

}  // namespace murcore
