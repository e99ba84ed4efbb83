/*
 * Checks the voiceprint's JSON form and its file on disk. The writer gives one compact object,
 * while the reader also takes a bare embedding array and a positional record, and answers anything
 * else with an empty optional. The file tests put the same conversion behind a write and a read,
 * where a missing or broken file also reads as no voiceprint. The comparisons rely on equality of
 * whole Voiceprint values, so a change to a field or its default shows up in several tables at
 * once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/src/voicelock/voiceprint.h"

namespace nuvela::voicelock {
namespace {

namespace fs = std::filesystem;

Voiceprint make(uint32_t version, std::vector<float> e, uint32_t segments, std::optional<float> mean,
                std::optional<float> sd) {
  Voiceprint v;
  v.version = version;
  v.embedding = std::move(e);
  v.segments = segments;
  v.self_similarity_mean = mean;
  v.self_similarity_std = sd;
  return v;
}

// Numbers are written in their short float form: 0.0123f gives 0.0123 and not its longer double
// expansion, and 3.0f keeps its fraction. Absent statistics are written as null and not left out.
TEST(Voiceprint, WritesCompactJsonInDeclaredOrder) {
  const Voiceprint v = make(2, {0.0123f, -0.0871f, 0.1402f}, 4, 0.71f, 0.04f);
  EXPECT_EQ(v.to_json(),
            R"({"version":2,"embedding":[0.0123,-0.0871,0.1402],"segments":4,"self_similarity_mean":0.71,"self_similarity_std":0.04})");
  const Voiceprint bare = make(1, {1e-7f, 3.0f}, 1, std::nullopt, std::nullopt);
  EXPECT_EQ(bare.to_json(),
            R"({"version":1,"embedding":[1e-7,3.0],"segments":1,"self_similarity_mean":null,"self_similarity_std":null})");
}

TEST(Voiceprint, RoundTripsAndWritesNonFiniteAsNull) {
  const Voiceprint v = make(2, {0.1f, -0.2f, 0.30000001f, 1.0f / 3.0f}, 7, 0.812345f, 0.0312f);
  // One third has no finite decimal form, so equality here needs enough digits written to bring
  // back the same float.
  EXPECT_EQ(Voiceprint::from_json(v.to_json()), v);

  const float inf = std::numeric_limits<float>::infinity();
  // Non-finite statistics are written as null and read back as absent, so this print loads but no
  // longer equals the one written.
  const Voiceprint stats = make(2, {0.6f, 0.8f}, 3, std::nanf(""), inf);
  const auto back = Voiceprint::from_json(stats.to_json());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->self_similarity_mean);
  EXPECT_FALSE(back->self_similarity_std);

  // In the embedding a null is not tolerated: one infinite entry makes the whole print unreadable.
  const Voiceprint bad = make(2, {0.6f, inf}, 3, 0.7f, 0.1f);
  EXPECT_NE(bad.to_json().find("[0.6,null]"), std::string::npos);
  EXPECT_FALSE(Voiceprint::from_json(bad.to_json()));
}

// The form decides the defaults: a bare array gives version 1 and one segment, while an object or
// positional record that omits fields gives version 2 and no segments. In [3,4] the second element
// is no embedding, so the array is read as a bare one, and its values stay unscaled. Unknown keys
// are skipped, which is why "Embedding" fails: the required key is then missing. Integers must be
// written as such and fit 32 bits, so 4294967295 passes while 4294967296 and 2.0 do not.
TEST(Voiceprint, ReadsTheAcceptedFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<Voiceprint> expected;
  };
  // Serves both as an absent statistic inside make and as the expected result for refused text.
  const auto none = std::nullopt;
  const Case cases[] = {
      {"[0.6,0.8]", make(1, {0.6f, 0.8f}, 1, none, none)},
      {"[3,4]", make(1, {3.0f, 4.0f}, 1, none, none)},
      {R"({"embedding":[0.6,0.8]})", make(2, {0.6f, 0.8f}, 0, none, none)},
      {"[2,[0.6,0.8]]", make(2, {0.6f, 0.8f}, 0, none, none)},
      {"[2,[0.6,0.8],3,0.7,0.05]", make(2, {0.6f, 0.8f}, 3, 0.7f, 0.05f)},
      {"[2,[0.6,0.8],3,null]", make(2, {0.6f, 0.8f}, 3, none, none)},
      {R"({"embedding":[0.6],"note":"x"})", make(2, {0.6f}, 0, none, none)},
      {R"({"self_similarity_std":0.1,"segments":5,"embedding":[1],"version":3,"self_similarity_mean":null})",
       make(3, {1.0f}, 5, none, 0.1f)},
      {"  [0.6] \t\r\n", make(1, {0.6f}, 1, none, none)},
      {R"({"embedding":[1e2,-0,2]})", make(2, {100.0f, -0.0f, 2.0f}, 0, none, none)},
      {R"({"version":4294967295,"embedding":[1]})", make(4294967295u, {1.0f}, 0, none, none)},
      {"[2,[0.6,0.8],3,0.7,0.05,1]", none},
      {R"({"version":2.0,"embedding":[0.6]})", none},
      {R"({"version":2e0,"embedding":[0.6]})", none},
      {R"({"version":-1,"embedding":[0.6]})", none},
      {R"({"version":4294967296,"embedding":[0.6]})", none},
      {R"({"segments":"3","embedding":[0.6]})", none},
      {R"({"embedding":[0.6],"embedding":[0.8]})", none},
      {R"({"embedding":[0.6,"x"]})", none},
      {R"({"Embedding":[0.6]})", none},
      {R"({"self_similarity_mean":"high","embedding":[0.6]})", none},
      {"[]", none},
      {R"({"embedding":[]})", none},
      {"[2]", make(1, {2.0f}, 1, none, none)},  // too short for the record, so a bare embedding
      {"[2,[]]", none},
      {"\"[0.6]\"", none},
      {"0.6", none},
      {"null", none},
      {"[0.6] x", none},
      {"[0.6]]", none},
      {"", none},
      {"\xEF\xBB\xBF[0.6]", none},
  };
  for (const Case& c : cases) EXPECT_EQ(Voiceprint::from_json(c.text), c.expected) << c.text;
}

// The process id keeps test processes running side by side out of each other's folder, and the
// destructor removes the folder with whatever a failed test left in it.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("nv_vl_print_" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(VoiceprintFile, IsReplacedWholeAndReadBack) {
  TempDir dir;
  const fs::path file = dir.path / "voiceprint.json";
  EXPECT_FALSE(read_voiceprint_file(file));  // missing

  // The first print is much longer than the second, so a write that failed to shorten the file
  // would leave trailing text, which the reader refuses. 192 entries of 0.07216878 give length 1.
  const Voiceprint first = make(2, std::vector<float>(192, 0.07216878f), 10, 0.8f, 0.05f);
  ASSERT_TRUE(write_voiceprint_file(file, first).ok());
  const Voiceprint second = make(2, {0.6f, 0.8f}, 2, 0.9f, 0.0f);
  ASSERT_TRUE(write_voiceprint_file(file, second).ok());
  EXPECT_EQ(read_voiceprint_file(file), second);
  // Exactly one entry may remain after two writes, so a helper file left next to the target would
  // fail here.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no leftovers

  // A folder that does not exist is an error, and leaves nothing.
  EXPECT_FALSE(write_voiceprint_file(dir.path / "absent" / "voiceprint.json", second).ok());

  // Broken contents and text that is not UTF-8 read as no voiceprint.
  std::ofstream(file, std::ios::binary) << "[0.6,\xff]";
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before this read.
  EXPECT_FALSE(read_voiceprint_file(file));
  // Valid JSON cut off in the middle, as a half-finished write would leave it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"embedding":[0.6)";
  EXPECT_FALSE(read_voiceprint_file(file));
}

}  // namespace
}  // namespace nuvela::voicelock
