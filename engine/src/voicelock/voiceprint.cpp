/*
 * Converts a voiceprint to JSON text and back, in memory or through a file. Writing produces one
 * form, an object with named fields. Reading also accepts an array of the fields in order and a
 * bare array of numbers, which becomes a version 1 embedding. from_json tries the record readers
 * first and the bare form last; a wrong value in a known field or an empty embedding gives no
 * voiceprint, not a partial one.
 */
#include "engine/src/voicelock/voiceprint.h"

#include <sstream>

#include "platform/core/atomic_file.h"
#include "platform/core/json_strict.h"
#include "platform/core/json_text.h"
#include "platform/core/read_file.h"

namespace nuvela::voicelock {

namespace {

using Json = nlohmann::ordered_json;

// The program's float rule: the shortest form that reads back the same float, null when not finite.
void append_optional(std::string& out, const std::optional<float>& v) {
  if (v) json::append_f32(out, *v);
  else out += "null";
}

// One unreadable element rejects the whole array; skipping it would shift the later components to
// wrong positions.
std::optional<std::vector<float>> read_numbers(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<float> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    auto f = json::read_f32(e);
    if (!f) return std::nullopt;
    out.push_back(*f);
  }
  return out;
}

// A statistic: a number, or null for absent; false when it is neither.
bool read_statistic(const Json& v, std::optional<float>& out) {
  // Null and a bad value both leave `out` empty, so only the return value tells them apart.
  out.reset();
  if (v.is_null()) return true;
  out = json::read_f32(v);
  return out.has_value();
}

std::optional<Voiceprint> record_from_object(const Json& obj) {
  Voiceprint vp;
  bool have_embedding = false;
  // Keys may come in any order and unknown ones are ignored. Only the embedding is required; other
  // missing fields keep the defaults of Voiceprint.
  for (const auto& [key, value] : obj.items()) {
    if (key == "version") {
      auto v = json::read_u32(value);
      if (!v) return std::nullopt;
      vp.version = *v;
    } else if (key == "embedding") {
      auto e = read_numbers(value);
      if (!e) return std::nullopt;
      vp.embedding = std::move(*e);
      have_embedding = true;
    } else if (key == "segments") {
      auto v = json::read_u32(value);
      if (!v) return std::nullopt;
      vp.segments = *v;
    } else if (key == "self_similarity_mean") {
      if (!read_statistic(value, vp.self_similarity_mean)) return std::nullopt;
    } else if (key == "self_similarity_std") {
      if (!read_statistic(value, vp.self_similarity_std)) return std::nullopt;
    }
  }
  if (!have_embedding) return std::nullopt;
  return vp;
}

std::optional<Voiceprint> record_from_array(const Json& arr) {
  // Positions follow the field order of to_json: version, embedding, segments, mean, std. The last
  // three may be left off from the end, so [2, [0.6, 0.8], 2] is a record without statistics.
  if (arr.size() < 2 || arr.size() > 5) return std::nullopt;
  Voiceprint vp;
  auto version = json::read_u32(arr[0]);
  auto embedding = read_numbers(arr[1]);
  if (!version || !embedding) return std::nullopt;
  vp.version = *version;
  vp.embedding = std::move(*embedding);
  if (arr.size() > 2) {
    auto segments = json::read_u32(arr[2]);
    if (!segments) return std::nullopt;
    vp.segments = *segments;
  }
  if (arr.size() > 3 && !read_statistic(arr[3], vp.self_similarity_mean)) return std::nullopt;
  if (arr.size() > 4 && !read_statistic(arr[4], vp.self_similarity_std)) return std::nullopt;
  return vp;
}

}  // namespace

std::string Voiceprint::to_json() const {
  std::string out = "{\"version\":" + std::to_string(version) + ",\"embedding\":[";
  for (size_t i = 0; i < embedding.size(); ++i) {
    if (i) out += ',';
    json::append_f32(out, embedding[i]);
  }
  out += "],\"segments\":" + std::to_string(segments) + ",\"self_similarity_mean\":";
  append_optional(out, self_similarity_mean);
  out += ",\"self_similarity_std\":";
  append_optional(out, self_similarity_std);
  out += '}';
  return out;
}

std::optional<Voiceprint> Voiceprint::from_json(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::nullopt;
  std::optional<Voiceprint> vp;
  if (doc->is_object()) vp = record_from_object(*doc);
  else if (doc->is_array()) vp = record_from_array(*doc);
  // The two array forms cannot be confused: [0.1, 0.2, 0.3] fails as a record because its second
  // element is not an array, and a record fails as bare numbers because its second element is one.
  if (!vp && doc->is_array()) {
    if (auto bare = read_numbers(*doc)) {
      vp.emplace();
      vp->version = 1;
      vp->embedding = std::move(*bare);
      vp->segments = 1;
    }
  }
  // Catches `[]`, which reads as a bare embedding of length 0, and an object whose embedding is
  // empty.
  if (!vp || vp->embedding.empty()) return std::nullopt;
  return vp;
}

std::optional<Voiceprint> read_voiceprint_file(const std::filesystem::path& path) {
  // A file that cannot be read and one with unusable content give the same empty result, so the
  // caller cannot tell them apart.
  std::optional<std::string> text = read_whole_file(path);
  if (!text) return std::nullopt;
  return Voiceprint::from_json(*text);
}

Status write_voiceprint_file(const std::filesystem::path& path, const Voiceprint& voiceprint) {
  return write_file_atomically(path, voiceprint.to_json());
}

}  // namespace nuvela::voicelock
