#pragma once
// The enrolled user's voice profile: the reference embedding, how many enrolment segments made
// it, and how alike those segments were (which sets the Voice Lock thresholds). Stored as
// voiceprint.json in the application-data folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace nuvela::voicelock {

struct Voiceprint {
  uint32_t version = 2;            // 2 from enrolment; 1 when read from a bare embedding
  std::vector<float> embedding;    // unit length
  uint32_t segments = 0;
  std::optional<float> self_similarity_mean;
  std::optional<float> self_similarity_std;

  // Compact JSON, keys in the order above, floats in their shortest round-trip form, non-finite
  // floats and absent statistics as null, no trailing newline.
  std::string to_json() const;
  // The record as an object (keys in any order, unknown keys ignored, a repeated key refused) or
  // an array of its fields in order (at least version and embedding), else a bare array of
  // numbers (version 1, segments 1). Absent for anything else, and for an empty embedding.
  static std::optional<Voiceprint> from_json(std::string_view text);

  bool operator==(const Voiceprint&) const = default;
};

// Reads and parses a voiceprint file; absent when the file is missing, unreadable, not UTF-8 or
// not a voiceprint.
std::optional<Voiceprint> read_voiceprint_file(const std::filesystem::path& path);
// Writes the file atomically: readers see the old file or the whole new one, never a part.
Status write_voiceprint_file(const std::filesystem::path& path, const Voiceprint& voiceprint);

}  // namespace nuvela::voicelock
