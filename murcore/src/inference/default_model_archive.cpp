#include "murcore/src/inference/default_model_archive.h"

// Defined by the assembler file that the build generates around the archive's bytes.
extern "C" const uint8_t murcore_default_model_archive[];
extern "C" const uint8_t murcore_default_model_archive_end[];

namespace murcore {

std::span<const uint8_t> default_model_archive() {
  return {murcore_default_model_archive, murcore_default_model_archive_end};
}

}  // namespace murcore
