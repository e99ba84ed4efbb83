/*
 * Turns version text into three numbers and a list of pre-release identifiers, and ranks two such
 * versions. parse() works from the back: it cuts off the build part, then the pre-release, and
 * what remains must be the three numbers. The build part is checked but not stored, so to_string()
 * and compare() cannot see it. compare() depends on parse() having refused leading zeros.
 */
#include "platform/update/version.h"

#include <algorithm>
#include <charconv>

namespace nuvela::update {
namespace {

bool all_digits(std::string_view s) {
  // all_of is true for an empty range, so the empty string needs its own test.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits, no leading zero, fits 64 bits.
bool parse_number(std::string_view s, uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  // from_chars reports a value too large for 64 bits through `ec`.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Identifiers of a pre-release or build part: [0-9A-Za-z-]+, dot-separated, none empty.
bool split_identifiers(std::string_view s, std::vector<std::string>& out) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // For "alpha.1" the first dot is at 5, giving "alpha" and then "1". A trailing dot, as in
    // "a.", leaves an empty last identifier, which is refused.
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  const Error invalid("Invalid version '" + std::string(text) + "'");
  std::string_view rest = text;
  // The build part goes first because it may contain a '-': in "1.0.0+a-b" that dash must not
  // start a pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::vector<std::string> build;
    if (!split_identifiers(rest.substr(plus + 1), build)) return invalid;
    rest = rest.substr(0, plus);
  }
  Version v;
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    if (!split_identifiers(rest.substr(dash + 1), v.prerelease)) return invalid;
    // Leading zeros are refused in the pre-release only: "1.0.0-01" fails, "1.0.0+01" passes.
    for (const std::string& id : v.prerelease)
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return invalid;
    rest = rest.substr(0, dash);
  }
  size_t dot1 = rest.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return invalid;
  if (!parse_number(rest.substr(0, dot1), v.major) || !parse_number(rest.substr(dot1 + 1, dot2 - dot1 - 1), v.minor) ||
      !parse_number(rest.substr(dot2 + 1), v.patch))
    return invalid;
  return v;
}

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < prerelease.size(); ++i) s += (i == 0 ? "-" : ".") + prerelease[i];
  return s;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.prerelease.empty() != b.prerelease.empty())
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // No leading zeros, so the longer number is the larger one.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      // At equal length, text order is numeric order. Comparing text also handles numbers beyond
      // 64 bits, which parse() allows here.
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers rank lower
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal, so the shorter list ranks lower: "alpha" before "alpha.1".
  // Two releases compare 0 with 0 and are equal.
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace nuvela::update
