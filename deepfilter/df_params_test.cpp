/*
 * Checks the decoding of model archives, first with the archive stored in the program and then
 * with small ones assembled in memory by ArchiveBuilder. One-letter contents such as "E" stand in
 * for networks, since decoding copies their bytes without interpreting them. Where warnings
 * matter, a log capture is opened before the decode and its entries are read afterwards. The last
 * test feeds damaged input and checks which step reports the failure.
 */
#include "deepfilter/df_params.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "deepfilter/testing/archive_builder.h"

namespace orvena::deepfilter {
namespace {

using testing::ArchiveBuilder;
using testing::read_model_member;

const std::string kSmallConfig = "[df]\nsr = 48000\n[deepfilternet]\nconv_ch = 64\n[train]\nmodel = deepfilternet3\n";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The returned pointers refer to elements of `entries`, so the caller must keep that vector in a
// named variable for as long as it uses them. Passing the sink's result directly would leave them
// dangling.
std::vector<const log::CaptureSink::Entry*> warnings(const std::vector<log::CaptureSink::Entry>& entries) {
  std::vector<const log::CaptureSink::Entry*> out;
  for (const auto& e : entries) {
    if (e.level == log::Level::Warn) out.push_back(&e);
  }
  return out;
}

TEST(DfParams, StoredArchiveHoldsTheConfigurationAndThreeNetworks) {
  // Must exist before the load, because the debug line checked at the end is written at the start
  // of `default_params`.
  log::ScopedCapture capture;
  auto params = DfParams::default_params();
  ASSERT_TRUE(params) << params.error().chain();

  const IniSection* df = params->model_config.section("df");
  const IniSection* dfn = params->model_config.section("deepfilternet");
  const IniSection* train = params->model_config.section("train");
  // `section` returns null for a missing section, so this stops the test before the dereferences
  // below.
  ASSERT_TRUE(df && dfn && train);
  EXPECT_EQ(*df->get("sr"), "48000");
  EXPECT_EQ(*dfn->get("conv_ch"), "64");
  EXPECT_EQ(*train->get("model"), "deepfilternet3");
  EXPECT_EQ(*train->get("device"), "");
  EXPECT_EQ(*train->get("batch_size_scheduling"), "0/16,2/24,5/32,10/64,20/128,40/9999");
  EXPECT_EQ(params->model_config.section_count(), 12u);

  // Byte-identical to the published members; an ONNX file opens with field 1
  // (ir_version) = 7.
  EXPECT_EQ(params->enc, read_model_member("enc.onnx"));
  EXPECT_EQ(params->erb_dec, read_model_member("erb_dec.onnx"));
  EXPECT_EQ(params->df_dec, read_model_member("df_dec.onnx"));
  for (const auto* network : {&params->enc, &params->erb_dec, &params->df_dec}) {
    // The two index reads below need at least two bytes; a shorter buffer has to stop the test
    // here.
    ASSERT_GE(network->size(), 2u);
    EXPECT_EQ((*network)[0], 0x08);
    EXPECT_EQ((*network)[1], 0x07);
  }

  // The pax extended headers are applied, never reported as members.
  const auto entries = capture.sink().entries();
  EXPECT_TRUE(warnings(entries).empty());
  // Guards the `entries[0]` reads below, which would be out of range if nothing had been logged.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].level, log::Level::Debug);
  EXPECT_EQ(entries[0].target, kLogTarget);
  EXPECT_EQ(entries[0].message, "Loading model DeepFilterNet3_onnx.tar.gz");
}

TEST(DfParams, MembersMatchOnTheirLastPathComponent) {
  // The empty folder covers a path without any slash, and the others cover one or more levels,
  // including a leading "./".
  for (const char* folder : {"models/", "", "./deep/er/", "tmp/export/"}) {
    SCOPED_TRACE(folder);
    const std::string f(folder);
    const auto archive = ArchiveBuilder()
                             .add(f + "enc.onnx", "E")
                             .add(f + "erb_dec.onnx", "R")
                             .add(f + "df_dec.onnx", "D")
                             .add(f + "config.ini", kSmallConfig)
                             .gzip();
    // Opened inside the loop so that each folder is judged on its own log entries.
    log::ScopedCapture capture;
    auto params = DfParams::from_bytes(archive);
    ASSERT_TRUE(params) << params.error().chain();
    EXPECT_EQ(params->enc, bytes_of("E"));
    EXPECT_EQ(params->erb_dec, bytes_of("R"));
    EXPECT_EQ(params->df_dec, bytes_of("D"));
    EXPECT_EQ(*params->model_config.section("df")->get("sr"), "48000");
    const auto entries = capture.sink().entries();
    EXPECT_TRUE(warnings(entries).empty());
  }
}

// "xenc.onnx" and "enc.onnx.bak" contain a network name without being equal to it, so matching by
// suffix or prefix would fail here. The directory entry "models/" reduces to "models" and is
// skipped like any other member.
TEST(DfParams, OtherMembersAreSkippedWithOneWarningEach) {
  const auto archive = ArchiveBuilder()
                           .add("models/enc.onnx", "E")
                           .add("models/readme.txt", "read me")
                           .add("models/xenc.onnx", "X")
                           .add("models/enc.onnx.bak", "B")
                           .add_directory("models/")
                           .add("odd \"name\"\t\xff.txt", "?")
                           .gzip();
  log::ScopedCapture capture;
  auto params = DfParams::from_bytes(archive);
  ASSERT_TRUE(params) << params.error().chain();
  EXPECT_EQ(params->enc, bytes_of("E"));

  const auto entries = capture.sink().entries();
  const auto warned = warnings(entries);
  // Stops the test unless indexes 0 to 4 exist. The warnings come in archive order, and the
  // matching "enc.onnx" adds none.
  ASSERT_EQ(warned.size(), 5u);
  EXPECT_EQ(warned[0]->target, kLogTarget);
  EXPECT_EQ(warned[0]->message, "Found non-matching item in model tar file: \"models/readme.txt\"");
  EXPECT_EQ(warned[1]->message, "Found non-matching item in model tar file: \"models/xenc.onnx\"");
  EXPECT_EQ(warned[2]->message, "Found non-matching item in model tar file: \"models/enc.onnx.bak\"");
  EXPECT_EQ(warned[3]->message, "Found non-matching item in model tar file: \"models/\"");
  // Debug form: quotes and tabs escaped, a byte that is not UTF-8 as \xNN.
  EXPECT_EQ(warned[4]->message, "Found non-matching item in model tar file: \"odd \\\"name\\\"\\t\\xFF.txt\"");
}

// Networks and configuration treat repeats differently: network bytes accumulate across members,
// while each configuration replaces the one before it.
TEST(DfParams, RepeatedMembersAppendNetworksAndKeepTheLastConfig) {
  const auto archive = ArchiveBuilder()
                           .add("a/enc.onnx", "first")
                           .add("a/config.ini", "[df]\nsr = 1\n")
                           .add("b/enc.onnx", "second")
                           .add("b/config.ini", "[deepfilternet]\nconv_ch = 2\n")
                           .gzip();
  auto params = DfParams::from_bytes(archive);
  ASSERT_TRUE(params) << params.error().chain();
  EXPECT_EQ(params->enc, bytes_of("firstsecond"));
  // The "df" section came only from the first config.ini, so finding it here would mean the two
  // documents had been merged.
  EXPECT_EQ(params->model_config.section("df"), nullptr);
  EXPECT_EQ(*params->model_config.section("deepfilternet")->get("conv_ch"), "2");
}

TEST(DfParams, NoMemberIsRequired) {
  const auto archive = ArchiveBuilder().add("enc.onnx", "E").add("erb_dec.onnx", "R").add("df_dec.onnx", "D").gzip();
  auto params = DfParams::from_bytes(archive);
  ASSERT_TRUE(params) << params.error().chain();
  EXPECT_TRUE(params->model_config.empty());
  EXPECT_EQ(params->df_dec, bytes_of("D"));

  // A tar without members is valid and gives empty buffers. That differs from zero input bytes,
  // which the damaged-archive test expects to fail.
  auto empty = DfParams::from_bytes(ArchiveBuilder().gzip());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->enc.empty());
}

TEST(DfParams, ExtendedHeadersNameMembersAndAreNeverMembers) {
  // With "/enc.onnx" the path is 129 characters, more than the 100-byte name field of a tar header
  // holds, so the full name has to come from the pax or GNU record before the member.
  const std::string long_folder(120, 'd');
  const auto archive = ArchiveBuilder()
                           .add_global_pax_header()
                           .add_with_pax_path(long_folder + "/enc.onnx", "E")
                           .add_with_gnu_long_name(long_folder + "/df_dec.onnx", "D")
                           .gzip();
  log::ScopedCapture capture;
  auto params = DfParams::from_bytes(archive);
  ASSERT_TRUE(params) << params.error().chain();
  EXPECT_EQ(params->enc, bytes_of("E"));
  EXPECT_EQ(params->df_dec, bytes_of("D"));
  const auto entries = capture.sink().entries();
  // A header record wrongly treated as a member would match no known name and show up here as a
  // warning.
  EXPECT_TRUE(warnings(entries).empty());
}

TEST(DfParams, DamagedArchivesFailWithTheStepThatFailed) {
  // The network is large and comes first, so cutting the compressed bytes in half ends the data
  // inside it, before config.ini is reached.
  const auto good = ArchiveBuilder().add("enc.onnx", std::string(200000, 'e')).add("config.ini", kSmallConfig);
  auto truncated = good.gzip();
  truncated.resize(truncated.size() / 2);
  // Flipping the lowest bit changes the first header byte by one, so the byte sum no longer equals
  // the stored checksum. The tar is compressed after the change, which keeps the gzip layer valid
  // and leaves the tar reader to find the damage.
  auto bad_checksum = good.tar();
  bad_checksum[0] ^= 1;  // the pax header's name; its checksum no longer holds

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;  // outer message; "" for the bare read error
  };
  // The 700 bytes of text exceed one 512-byte tar block, so the reader gets a whole block that is
  // no header. In the UTF-8 case, 0xC3 opens a two-byte sequence but 0x28 is not a continuation
  // byte. The INI case is valid UTF-8 and gets as far as the parser.
  const Case cases[] = {
      {"not gzip", bytes_of("this is not a gzip stream at all"), "Could not open model tar entry."},
      {"empty input", {}, "Could not open model tar entry."},
      {"gzip of a damaged tar header", testing::gzip_bytes(bad_checksum), "Could not open model tar entry."},
      {"gzip of text", testing::gzip_bytes(bytes_of(std::string(700, 'x'))), "Could not open model tar entry."},
      {"ends inside a network", truncated, "corrupt deflate stream: unexpected end of gzip data"},
      {"config not UTF-8", ArchiveBuilder().add("config.ini", "[df]\nsr = \xc3\x28\n").gzip(),
       "Could not load config from tar file."},
      {"config not INI", ArchiveBuilder().add("config.ini", "[df]\nthis line has no separator\n").gzip(),
       "Could not load config from tar file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = DfParams::from_bytes(c.bytes);
    ASSERT_FALSE(params);
    // `message()` is compared with the outermost text only; the underlying reason sits in
    // `cause()`.
    EXPECT_EQ(params.error().message(), c.message);
    // Wrapped errors must keep the lower-level error as their cause. The truncated network is
    // exempt because its read error is returned without a wrapper.
    EXPECT_TRUE(std::string(c.message).starts_with("corrupt") || params.error().cause() != nullptr);
  }
}

}  // namespace
}  // namespace orvena::deepfilter
