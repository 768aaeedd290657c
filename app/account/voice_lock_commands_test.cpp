#include "app/account/voice_lock_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/account/testing/fake_service.h"
#include "common/log.h"
#include "engine/voicelock/embedder.h"
#include "engine/voicelock/voiceprint.h"
#include "nn/testing/onnx_builder.h"

namespace orvena::app {
namespace {

namespace fs = std::filesystem;
using namespace app::testing;
using nn::testing::OnnxBuilder;

constexpr const char* kModelTarget = "/artifacts/models/speaker_resnet34.onnx";

// A speaker model small enough for a test: the mean of the squared features,
// an 80-value embedding.
std::string tiny_speaker_model() {
  OnnxBuilder builder;
  builder.input("features", {"1", "n", "80"});
  const std::string squares = builder.node("Mul", {"features", "features"});
  builder.output(builder.node("ReduceMean", {squares},
                              {OnnxBuilder::ints("axes", {1}), OnnxBuilder::integer("keepdims", 0)}));
  const std::vector<std::uint8_t> bytes = builder.bytes();
  return std::string(bytes.begin(), bytes.end());
}

std::string voiceprint_json() {
  voicelock::Voiceprint print;
  print.embedding = std::vector<float>(80, 0.1f);
  print.segments = 3;
  print.self_similarity_mean = 0.8f;
  print.self_similarity_std = 0.05f;
  return print.to_json();
}

voicelock::Voiceprint voiceprint() { return *voicelock::Voiceprint::from_json(voiceprint_json()); }


class VoiceLockCommandsTest : public ::testing::Test {
 protected:
  VoiceLockCommandsTest() {
    source_.url = fake_.server->url(kModelTarget);
    source_.sha256 = sha256_hex(model_);
    source_.client = fake_.service.client;
    source_.limits.total_timeout = std::chrono::seconds(20);
    source_.limits.max_body_bytes = kTestCap;
    fake_.server->on(kModelTarget, ScriptedReply{.status = 200, .body = model_});
  }

  std::string status_json(EngineWrapper& state) const {
    return compact_json(to_json(voicelock_status(state, source_)));
  }
  fs::path data_dir() const { return fake_.root() / "data"; }
  fs::path model_path() const { return voicelock::model_path(data_dir()); }
  fs::path part_path() const { return fs::path(model_path()).replace_extension("onnx.part"); }
  Status download() { return voicelock_download_model(state_, data_dir(), source_); }
  voicelock::VoiceLock& voice_lock() { return *state_.engine.voice_lock; }

  static constexpr std::size_t kTestCap = 64 * 1024;  // stands for the 64 MiB of the program
  const std::string model_ = tiny_speaker_model();
  FakeService fake_;
  EngineWrapper state_{engine::EngineSettings{}};
  SpeakerModelSource source_;
};

// Switching on needs a model, then a voiceprint (the model is asked first);
// switching off always works and each time starts a new generation with the
// gate neutral. Nothing here changes the model or enrolment.
TEST_F(VoiceLockCommandsTest, OnOffMatrix) {
  write_file(model_path(), model_);
  const struct {
    bool model;
    bool print;
    const char* on;  // the answer to switching on: "" for success
  } cases[] = {
      {false, false, kNoModelText},
      {false, true, kNoModelText},
      {true, false, kNotEnrolledText},
      {true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("model ") + (c.model ? "yes" : "no") + ", voiceprint " + (c.print ? "yes" : "no"));
    EngineWrapper state{engine::EngineSettings{}};
    voicelock::VoiceLock& lock = *state.engine.voice_lock;
    if (c.model) {
      ASSERT_TRUE(lock.load_model(model_path()));
    }
    if (c.print) lock.set_voiceprint(voiceprint());
    lock.gate_cell()->store_state(voicelock::GateState::Foreign);
    const std::uint32_t generation = lock.generation();

    const Status on = voicelock_set_enabled(state, true);
    EXPECT_EQ(on ? std::string() : on.error().message(), c.on);
    EXPECT_EQ(lock.enabled(), std::string(c.on).empty());
    EXPECT_EQ(lock.generation(), generation) << "switching on starts no generation";
    EXPECT_EQ(lock.gate_cell()->load_state(), voicelock::GateState::Foreign);
    const std::string flags = std::string(R"({"model_present":)") + (c.model ? "true" : "false") +
                              R"(,"enrolled":)" + (c.print ? "true" : "false") + R"(,"enabled":)";
    const std::string rest = R"(,"similarity":0.0,"model_downloadable":true})";
    EXPECT_EQ(status_json(state), flags + (lock.enabled() ? "true" : "false") + rest);

    EXPECT_TRUE(voicelock_set_enabled(state, false));
    EXPECT_TRUE(voicelock_set_enabled(state, false));
    EXPECT_FALSE(lock.enabled());
    EXPECT_EQ(lock.generation(), generation + 2);
    EXPECT_EQ(lock.gate_cell()->load_state(), voicelock::GateState::Unknown);
    EXPECT_EQ(status_json(state), flags + "false" + rest);
  }
}

TEST_F(VoiceLockCommandsTest, StatusSimilarityInThousandths) {
  voice_lock().publish_similarity(0.8737f);
  EXPECT_EQ(status_json(state_),
            R"({"model_present":false,"enrolled":false,"enabled":false,"similarity":0.873,"model_downloadable":true})");
}

// No model yet and no voiceprint: fetched without a token, verified, stored
// through the temporary file, loaded; Voice Lock then has a model and no
// enrolment.
TEST_F(VoiceLockCommandsTest, DownloadVerifiesStoresAndLoads) {
  const log::ScopedCapture logs("orvena::commands");
  ASSERT_TRUE(download());
  const auto requests = fake_.server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kModelTarget);
  EXPECT_EQ(header_lines(requests[0]), std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(fake_.server->port())});
  EXPECT_EQ(read_file(model_path()), model_);
  EXPECT_FALSE(fs::exists(part_path()));
  EXPECT_EQ(status_json(state_),
            R"({"model_present":true,"enrolled":false,"enabled":false,"similarity":0.0,"model_downloadable":true})");
  const auto entries = logs.sink().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Info);
  EXPECT_EQ(entries[0].message, "Speaker model downloaded");
  EXPECT_EQ(entries[0].field("path"), model_path().string());
}

// A file with the pinned digest is loaded as it is, without a request, and
// the voiceprint is set again (a new generation); the switch stays as it was.
TEST_F(VoiceLockCommandsTest, AValidFileIsKeptWithoutARequest) {
  write_file(model_path(), model_);
  write_file(voicelock::voiceprint_path(data_dir()), voiceprint_json());
  ASSERT_TRUE(voice_lock().load_model(model_path()));
  voice_lock().set_voiceprint(voiceprint());
  ASSERT_TRUE(voicelock_set_enabled(state_, true));
  const std::uint32_t generation = voice_lock().generation();

  ASSERT_TRUE(download());
  EXPECT_TRUE(fake_.server->requests().empty());
  EXPECT_TRUE(voice_lock().enabled());
  EXPECT_EQ(voice_lock().generation(), generation + 1);
  EXPECT_EQ(status_json(state_),
            R"({"model_present":true,"enrolled":true,"enabled":true,"similarity":0.0,"model_downloadable":true})");
}

TEST_F(VoiceLockCommandsTest, AFileOneByteOffIsReplaced) {
  std::string off = model_;
  off.back() = static_cast<char>(off.back() ^ 0x01);
  write_file(model_path(), off);
  write_file(voicelock::voiceprint_path(data_dir()), voiceprint_json());
  ASSERT_TRUE(download());
  EXPECT_EQ(fake_.server->requests().size(), 1u);
  EXPECT_EQ(read_file(model_path()), model_);
  EXPECT_EQ(status_json(state_),
            R"({"model_present":true,"enrolled":true,"enabled":false,"similarity":0.0,"model_downloadable":true})");
}

// Whatever goes wrong with the transfer, the file in place stays as it was,
// nothing is left beside it and nothing is loaded.
TEST_F(VoiceLockCommandsTest, AFailedDownloadNeverReplacesTheFileInPlace) {
  std::string corrupt = model_;
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x40);
  const std::string oversized = model_ + std::string(kTestCap + 1 - model_.size(), '\0');
  const std::string kUnavailable = "Téléchargement impossible : ";
  const struct {
    const char* name;
    ScriptedReply reply;
    std::string error;  // exact, or the beginning of it when it ends with ": "
  } cases[] = {
      {"corrupt", {.status = 200, .body = corrupt}, kCorruptModelText},
      {"over the cap", {.status = 200, .body = oversized}, kCorruptModelText},
      {"not found", {.status = 404, .body = model_}, kUnavailable + "the server answered 404 Not Found"},
      {"redirect without a Location", {.status = 302, .body = model_}, kUnavailable + "the server answered 302 Found"},
      {"server error", {.status = 503}, kUnavailable + "the server answered 503 Service Unavailable"},
      {"cut short", {.status = 200, .body = model_, .cut_after = model_.size() / 2}, kUnavailable},
      {"stalled", {.status = 200, .body = model_, .cut_after = 10, .stall = true}, kUnavailable},
  };
  const std::string previous = "the model that was there";
  source_.limits.total_timeout = std::chrono::milliseconds(500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(model_path(), previous);
    fake_.server->on(kModelTarget, c.reply);
    const Status downloaded = download();
    ASSERT_FALSE(downloaded);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(downloaded.error().message().starts_with(c.error)) << downloaded.error().message();
      EXPECT_GT(downloaded.error().message().size(), c.error.size());
    } else {
      EXPECT_EQ(downloaded.error().message(), c.error);
    }
    EXPECT_EQ(read_file(model_path()), previous);
    EXPECT_FALSE(fs::exists(part_path()));
    EXPECT_FALSE(voice_lock().model_present());
  }
}

// Verified bytes that do not load stay in place; the voiceprint is then not
// touched, and the page gets the loader's message without its causes.
TEST_F(VoiceLockCommandsTest, AVerifiedFileThatDoesNotLoad) {
  const std::string not_a_model = "published, but not a model this build can read";
  source_.sha256 = sha256_hex(not_a_model);
  fake_.server->on(kModelTarget, ScriptedReply{.status = 200, .body = not_a_model});
  write_file(voicelock::voiceprint_path(data_dir()), voiceprint_json());
  const Status downloaded = download();
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message(), "Cannot load speaker model at " + model_path().string());
  EXPECT_EQ(downloaded.error().cause(), nullptr);
  EXPECT_EQ(read_file(model_path()), not_a_model);
  EXPECT_FALSE(voice_lock().enrolled());
}

// A build that pins no digest (the placeholder) has no model to offer: it
// says so, and neither asks the service nor trusts a file already there.
TEST_F(VoiceLockCommandsTest, NoModelInABuildWithoutItsDigest) {
  source_.sha256.reset();
  write_file(model_path(), model_);
  fake_.server->on(kModelTarget, ScriptedReply{.status = 200, .body = model_});
  const Status downloaded = download();
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message(), "Modèle vocal non disponible dans cette version.");
  EXPECT_TRUE(fake_.server->requests().empty());
  EXPECT_FALSE(voice_lock().model_present());
  // The page learns it before any click: it offers no download.
  EXPECT_EQ(status_json(state_),
            R"({"model_present":false,"enrolled":false,"enabled":false,"similarity":0.0,"model_downloadable":false})");
}

TEST_F(VoiceLockCommandsTest, NoPlaceForTheModel) {
  const Status no_data = voicelock_download_model(state_, Error("No home directory for this user"), source_);
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error().message(), "No home directory for this user");
  EXPECT_TRUE(fake_.server->requests().empty());

  write_file(data_dir() / "models", "a file where the folder should be");
  const Status blocked = download();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("Enregistrement du modèle impossible : "))
      << blocked.error().message();
  EXPECT_FALSE(voice_lock().model_present());
}

// Two downloads at once: one fetches and stores, the other finds the
// verified file afterwards; they never share the temporary file.
TEST_F(VoiceLockCommandsTest, TwoDownloadsAtOnce) {
  Status first, second;
  std::thread other([&] { first = download(); });
  second = download();
  other.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(fake_.server->requests().size(), 1u);
  EXPECT_EQ(read_file(model_path()), model_);
  EXPECT_FALSE(fs::exists(part_path()));
}

// The program's own source: the service's model path, the pinned digest and
// the limits of a download.
TEST(SpeakerModelSource, ThisBuildsSettings) {
  WebService service;
  service.base_url = "https://service.example";
  const SpeakerModelSource source = release_speaker_model_source(service);
  EXPECT_EQ(source.url, "https://service.example/artifacts/models/speaker_resnet34.onnx");
  EXPECT_EQ(source.sha256, pinned_speaker_model_sha256());
  if (source.sha256) {
    EXPECT_EQ(source.sha256->size(), 64u);
    EXPECT_EQ(source.sha256->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*source.sha256, std::string(64, '0'));
  }
  EXPECT_EQ(source.limits.total_timeout, std::chrono::seconds(300));
  EXPECT_EQ(source.limits.connect_timeout, std::chrono::seconds(300));
  EXPECT_EQ(source.limits.max_body_bytes, std::size_t{64} << 20);
  EXPECT_EQ(source.limits.reserve_body_bytes, 27'000'000u);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace orvena::app
