#pragma once
// Release versions in the MAJOR.MINOR.PATCH form with an optional pre-release ("1.2.0-beta.2")
// and build metadata ("+build.5"), ordered by semantic-versioning precedence: a pre-release comes
// before its release, and build metadata never counts.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace nuvela::update {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release

  // "Invalid version '<text>'" when the text is not such a version.
  static Result<Version> parse(std::string_view text);
  std::string to_string() const;  // without build metadata
};

std::strong_ordering compare(const Version& a, const Version& b);
inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
inline bool operator>(const Version& a, const Version& b) { return compare(a, b) > 0; }
inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }

}  // namespace nuvela::update
