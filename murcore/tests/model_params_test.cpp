/*
 * Tests how a gzipped tar archive becomes a MurlaneModelParams with three byte fields for the
 * networks and a parsed config. Most tests build the archive with TarBuilder, compress it with
 * gzip() and hand it to from_archive(), while load_default() supplies the compiled-in model.
 * Members are recognised by file name, unknown ones are skipped with a warning, absent ones leave
 * their field empty, and damage gives an error whose text depends on the stage at which it was
 * found.
 */
#include "murcore/src/inference/model_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murcore/tests/archive_fixture.h"
#include "platform/core/log.h"

namespace murcore {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::gzip;
using testing::TarBuilder;

// Captures the warnings logged while it lives.
class WarningCapture {
 public:
  // The callback holds this, so the object must stay where it is while installed. Two captures
  // must not overlap: the second takes over the logging, and the destructor resets the subscriber
  // without bringing back an earlier one.
  WarningCapture() {
    nuvela::log::Subscriber sub;
    sub.filter = *nuvela::log::Filter::parse("warn");
    sub.color = false;
    // The line arrives as a view, so its text is copied into the vector.
    sub.write = [this](std::string_view line) { lines.emplace_back(line); };
    nuvela::log::replace_for_tests(std::move(sub));
  }
  ~WarningCapture() { nuvela::log::replace_for_tests(std::nullopt); }
  std::vector<std::string> lines;
};

const Bytes kEnc = bytes_of("ENCODER");
const Bytes kErb = bytes_of("ERB-DECODER");
const Bytes kDf = bytes_of("DF-DECODER");
const std::string kConfig = "[df]\nnb_erb = 32\n[train]\nmodel = murlane3\n";

// Returns marker texts for absent entries, so a failed comparison shows whether the section or the
// key was missing.
std::string config_value(const MurlaneModelParams& p, std::string_view section, std::string_view key) {
  const IniSection* s = p.config.section(section);
  if (!s) return "<no section>";
  auto v = s->get(key);
  return v ? std::string(*v) : "<no key>";
}

TEST(ModelArchive, CompiledInArchiveHoldsTheModel) {
  WarningCapture warnings;
  const MurlaneModelParams p = MurlaneModelParams::load_default();
  EXPECT_FALSE(p.encoder_bytes.empty());
  EXPECT_FALSE(p.erb_decoder_bytes.empty());
  EXPECT_FALSE(p.df_decoder_bytes.empty());
  EXPECT_EQ(config_value(p, "df", "nb_erb"), "32");
  EXPECT_EQ(config_value(p, "train", "model"), "murlane3");
  // A member with an unknown name would have logged a warning, so this also shows that the archive
  // holds no stray files.
  EXPECT_TRUE(warnings.lines.empty());
}

TEST(ModelArchive, MembersMatchOnTheirLastPathComponent) {
  struct Case {
    std::string path;
    std::optional<std::string> pax_path;
    std::string prefix;
    const char* field;  // which byte field receives the contents; nullptr: skipped with a warning
  };
  // The whole last component must match, so enc.onnx.bak and xenc.onnx are skipped. A backslash
  // separates components just as a slash does, and a ustar prefix does not disturb the match.
  const Case cases[] = {
      {"tmp/export/enc.onnx", {}, "", "enc"},
      {"enc.onnx", {}, "", "enc"},
      {"enc.onnx.bak", {}, "", nullptr},
      {"xenc.onnx", {}, "", nullptr},
      {"tmp/export/readme.txt", {}, "", nullptr},
      {"models\\erb_dec.onnx", {}, "", "erb"},
      {"df_dec.onnx", {}, "tmp/export", "df"},
      // The extended header's path wins over the ustar name.
      {"renamed", std::string("a/long/folder/df_dec.onnx"), "", "df"},
      {"enc.onnx", std::string("a/enc.onnx.old"), "", nullptr},
  };
  const Bytes data = bytes_of("payload");
  for (const Case& c : cases) {
    // Made anew for each case, so the count below covers this archive alone.
    WarningCapture warnings;
    const Bytes archive = gzip(TarBuilder().file(c.path, data, c.pax_path, c.prefix).end().bytes());
    auto p = MurlaneModelParams::from_archive(archive);
    ASSERT_TRUE(p.ok()) << c.path << ": " << p.error().chain();
    // An empty name equals none of the three, so a skipped member must leave all byte fields
    // empty.
    const std::string field = c.field ? c.field : "";
    EXPECT_EQ(p->encoder_bytes, field == "enc" ? data : Bytes()) << c.path;
    EXPECT_EQ(p->erb_decoder_bytes, field == "erb" ? data : Bytes()) << c.path;
    EXPECT_EQ(p->df_decoder_bytes, field == "df" ? data : Bytes()) << c.path;
    EXPECT_TRUE(p->config.empty());
    if (c.field) {
      EXPECT_TRUE(warnings.lines.empty()) << c.path;
    } else {
      // The warning quotes the full path, not just the last component. The prefix is not added
      // here, which holds because the skipped cases have none.
      std::string full = c.pax_path ? *c.pax_path : c.path;
      ASSERT_EQ(warnings.lines.size(), 1u) << c.path;
      EXPECT_NE(warnings.lines[0].find("Found non-matching item in model tar file: \"" + full + "\""),
                std::string::npos)
          << warnings.lines[0];
    }
  }
}

TEST(ModelArchive, RepeatedNetworksAppendAndALaterConfigReplaces) {
  const Bytes archive = gzip(TarBuilder()
                                 .file("a/enc.onnx", kEnc)
                                 .file("a/config.ini", bytes_of("[df]\nnb_erb = 24\n"))
                                 .file("b/enc.onnx", bytes_of("-MORE"))
                                 .file("b/config.ini", bytes_of(kConfig))
                                 .end()
                                 .bytes());
  auto p = MurlaneModelParams::from_archive(archive);
  ASSERT_TRUE(p.ok()) << p.error().chain();
  // Contents of same-named members are joined in archive order, while for the configuration the
  // later nb_erb 32 stands and not 24.
  EXPECT_EQ(p->encoder_bytes, bytes_of("ENCODER-MORE"));
  EXPECT_EQ(config_value(*p, "df", "nb_erb"), "32");
  EXPECT_EQ(config_value(*p, "train", "model"), "murlane3");
}

// An incomplete set of members is no error to from_archive, so only the empty fields tell that a
// network or the configuration is absent.
TEST(ModelArchive, MissingMembersLeaveTheirFieldsEmpty) {
  auto without_df = MurlaneModelParams::from_archive(
      gzip(TarBuilder().file("enc.onnx", kEnc).file("erb_dec.onnx", kErb).file("config.ini", bytes_of(kConfig)).end().bytes()));
  ASSERT_TRUE(without_df.ok());
  EXPECT_EQ(without_df->erb_decoder_bytes, kErb);
  EXPECT_TRUE(without_df->df_decoder_bytes.empty());

  auto without_config = MurlaneModelParams::from_archive(
      gzip(TarBuilder().file("enc.onnx", kEnc).file("erb_dec.onnx", kErb).file("df_dec.onnx", kDf).end().bytes()));
  ASSERT_TRUE(without_config.ok());
  EXPECT_EQ(without_config->df_decoder_bytes, kDf);
  EXPECT_TRUE(without_config->config.empty());

  // Data ending right after a member, without end-of-archive blocks, is a whole archive too.
  auto unterminated = MurlaneModelParams::from_archive(gzip(TarBuilder().file("enc.onnx", kEnc).bytes()));
  ASSERT_TRUE(unterminated.ok()) << unterminated.error().chain();
  EXPECT_EQ(unterminated->encoder_bytes, kEnc);
}

TEST(ModelArchive, DamageIsReportedWhereItHappens) {
  const Bytes big(3000, 0x5a);
  TarBuilder tar;
  tar.file("enc.onnx", kEnc).file("erb_dec.onnx", big);
  // This is the member's own header, after the extended one. Its offset is 3072: four blocks for
  // enc.onnx, then two for the extended header and its records.
  const size_t erb_header = tar.last_header();
  tar.file("config.ini", bytes_of(kConfig));
  const size_t config_header = tar.last_header();
  tar.end();
  const Bytes whole = tar.bytes();
  // Cuts are made in the plain tar and compressed afterwards, so the gzip layer stays whole and
  // only the tar ends early.
  auto cut = [&](size_t length) { return Bytes(whole.begin(), whole.begin() + length); };
  Bytes bad_checksum = whole;
  // Changes one letter of the member name, so the byte sum differs by one from the stored
  // checksum.
  bad_checksum[erb_header + 10] ^= 1;
  Bytes config_not_utf8 = TarBuilder().file("config.ini", bytes_of("[df]\nx = \xff\n")).end().bytes();
  Bytes config_bad_syntax = TarBuilder().file("config.ini", bytes_of("[df\n")).end().bytes();
  Bytes path_not_utf8 = TarBuilder().file("enc\xff.onnx", kEnc).end().bytes();
  Bytes gz = gzip(whole);
  // The gzip trailer (CRC-32, then the length) lies after the tar's end blocks.
  Bytes crc_flipped = gz, length_flipped = gz;
  crc_flipped[gz.size() - 8] ^= 0x01;
  // The length is stored lowest byte first and this is its second byte, so 9728 turns into 13824.
  length_flipped[gz.size() - 3] ^= 0x10;

  struct Case {
    const char* what;
    Bytes archive;
    std::string message;
    bool has_cause;
  };
  // The extended-header cut lies 612 bytes before config.ini's own header, inside the block that
  // starts 1024 bytes before it. The three config.ini faults share one message. The trailer faults
  // have another message than the stream cut short, because the members can still be read in full
  // before the trailer is reached. has_cause is false where the message stands alone and wraps no
  // lower error.
  const Case cases[] = {
      {"cut inside a network's contents", gzip(cut(erb_header + 512 + 1000)), "unexpected end of archive data", false},
      {"cut inside a member header", gzip(cut(erb_header + 200)), "Could not open model tar entry.", true},
      {"cut inside an extended header", gzip(cut(config_header - 512 - 100)), "Could not open model tar entry.", true},
      {"cut inside config.ini", gzip(cut(config_header + 512 + 10)), "Could not load config from tar file.", true},
      {"header checksum wrong", gzip(bad_checksum), "Could not open model tar entry.", true},
      {"config.ini not UTF-8", gzip(config_not_utf8), "Could not load config from tar file.", true},
      {"config.ini not INI", gzip(config_bad_syntax), "Could not load config from tar file.", true},
      {"path not UTF-8", gzip(path_not_utf8), "Model tar entry path is not valid UTF-8.", false},
      {"not gzip", whole, "Could not open model tar entry.", true},
      {"gzip stream cut short", Bytes(gz.begin(), gz.begin() + 40), "Could not open model tar entry.", true},
      {"empty input", Bytes(), "Could not open model tar entry.", true},
      {"gzip CRC-32 wrong", crc_flipped, "Could not extract models from tar file.", true},
      {"gzip length wrong", length_flipped, "Could not extract models from tar file.", true},
      {"gzip trailer missing", Bytes(gz.begin(), gz.end() - 8), "Could not extract models from tar file.", true},
  };
  for (const Case& c : cases) {
    auto p = MurlaneModelParams::from_archive(c.archive);
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error().message(), c.message) << c.what << ": " << p.error().chain();
    EXPECT_EQ(p.error().cause() != nullptr, c.has_cause) << c.what << ": " << p.error().chain();
  }
}

}  // namespace
}  // namespace murcore
