// What a desktop does to "ORVENA Microphone" while the program runs, on a
// private sound server: its modules unloaded or its feed ended under a
// running engine and a call recording it, the default-microphone switch
// while nothing (or another program's pair) is published and across a
// server restart, a stream played into the feed by mistake, and the program
// quitting while the server goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/audio_devices.h"
#include "app/commands/engine_commands.h"
#include "app/system_mic/system_mic.h"
#include "app/testing/sound_server_fixture.h"
#include "platform/coreaudio/pulse/testing/test_streams.h"

namespace orvena::app {
namespace {

using namespace testing;
using audioserver::SoundServerMicrophone;

// The index of a server source by its name, or PA_INVALID_INDEX.
std::uint32_t source_index(pt::TestServer& server, const std::string& name) {
  auto sources = server.control().sources();
  if (!sources) return PA_INVALID_INDEX;
  for (const pulse::DeviceInfo& source : *sources) {
    if (source.name == name) return source.index;
  }
  return PA_INVALID_INDEX;
}

// The source a recording stream records now, or PA_INVALID_INDEX.
std::uint32_t source_of(pt::TestServer& server, std::uint32_t recorder) {
  auto outputs = server.control().source_outputs();
  if (!outputs) return PA_INVALID_INDEX;
  for (const pulse::SourceOutputInfo& output : *outputs) {
    if (output.index == recorder) return output.source;
  }
  return PA_INVALID_INDEX;
}

// What `pactl` says of the server, as a user at a terminal would see it.
std::string pactl(pt::TestServer& server, const std::string& arguments) {
  const std::string command = "pactl -s '" + server.address().substr(5) + "' " + arguments + " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  return output;
}

// The rows of a `pactl list short` listing whose column `column` is `value`.
std::vector<std::vector<std::string>> rows_where(const std::string& listing, std::size_t column,
                                                 const std::string& value) {
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0;
  while (start < listing.size()) {
    const std::size_t end = std::min(listing.find('\n', start), listing.size());
    std::vector<std::string> row;
    std::size_t cell = start;
    while (cell < end) {
      const std::size_t tab = std::min(listing.find('\t', cell), end);
      row.push_back(listing.substr(cell, tab - cell));
      cell = tab + 1;
    }
    if (row.size() > column && row[column].find(value) != std::string::npos) rows.push_back(std::move(row));
    start = end + 1;
  }
  return rows;
}

// As a user would at a terminal: every module whose arguments say `text`.
void unload_modules_saying(pt::TestServer& server, const std::string& text) {
  for (const auto& row : rows_where(pactl(server, "list short modules"), 2, text)) {
    (void)server.control().unload_module(static_cast<std::uint32_t>(std::stoul(row[0])));
  }
}

// Ends every stream playing into the sink named `sink`, as the server does
// when it kills a client's stream.
void kill_streams_into(pt::TestServer& server, const std::string& sink) {
  pulse::Client& control = server.control();
  for (const auto& found : rows_where(pactl(server, "list short sinks"), 1, sink)) {
    for (const auto& stream : rows_where(pactl(server, "list short sink-inputs"), 1, found[0])) {
      if (stream[1] != found[0]) continue;
      struct Request {
        pulse::Client* client;
        bool done = false;
      } request{&control};
      pulse::Client::Lock lock(control);
      pa_operation* operation = pa_context_kill_sink_input(
          control.context(), static_cast<std::uint32_t>(std::stoul(stream[0])),
          [](pa_context*, int, void* data) {
            auto& r = *static_cast<Request*>(data);
            r.done = true;
            r.client->signal();
          },
          &request);
      EXPECT_NE(operation, nullptr);
      if (operation == nullptr) continue;
      EXPECT_TRUE(control.wait_locked([&] { return request.done; }, "ending a stream"));
      pa_operation_unref(operation);
    }
  }
}

// The most frames of digital silence in a row on the first channel, from
// frame `from` on.
std::size_t longest_silence_from(const std::vector<float>& samples, std::size_t channels, std::size_t from) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::size_t i = from * channels; i < samples.size(); i += channels) {
    run = samples[i] == 0.0f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

class PublishedMicrophoneTest : public SoundServerDevicesTest {
 protected:
  void TearDown() override {
    ENGINE_ACTIVE.store(false);
    SYSTEM_MIC_ENABLED.store(false);
    SoundServerDevicesTest::TearDown();
  }
};

// The desktop takes the published microphone away while a call records it
// (its null sink unloaded, as `pactl unload-module module-null-sink` does
// with every null sink; its source alone; its feed ended by the server).
// Within two seconds it is back, the
// call with it: the server had moved the call to the raw microphone, and
// it is moved back onto the cleaned one. Meanwhile the engine's output runs
// on the driver's own clock and never stops answering; once back, the call
// gets the engine's audio at the delay it had before, without a trim or a
// stretch of silence.
TEST_P(PublishedMicrophoneTest, TheDesktopTakingItAwayBringsItBackWithTheCallOnIt) {
  struct Removal {
    const char* name;
    std::function<void(pt::TestServer&)> remove;
  };
  const std::vector<Removal> removals{
      {"its null sink unloaded", [](pt::TestServer& server) { unload_modules_saying(server, "sink_name=orvena_"); }},
      {"its source unloaded",
       [](pt::TestServer& server) { unload_modules_saying(server, "source_name=orvena_microphone"); }},
      {"its feed ended", [](pt::TestServer& server) { kill_streams_into(server, "orvena_microphone_feed"); }},
  };
  auto devices = install_audio_devices();
  ASSERT_TRUE(devices) << devices.error().chain();
  ASSERT_TRUE(devices->published && devices->published->published());
  pt::TestPlayer player(server_->control(), mic_.feed_sink, noise(8.0), kRate, 1);
  ASSERT_TRUE(player.ok()) << player.ok().error().chain();
  engine::Engine engine(engine::EngineSettings{}, delay_denoisers());
  ASSERT_TRUE(engine.start());

  for (const Removal& removal : removals) {
    SCOPED_TRACE(removal.name);
    pt::TestRecorder reference(server_->control(), mic_.source, kRate, 1);
    pt::TestRecorder call(server_->control(), SoundServerMicrophone::kSourceName, kRate, 2,
                          pt::WhenSourceGoes::kMove);
    ASSERT_TRUE(reference.ok() && call.ok());
    ASSERT_TRUE(eventually([&] { return call.samples().size() >= 2 * 3 * kRate; }));
    const auto before = pt::estimate_delay(reference.samples(), 1, *reference.first_frame_us(), call.samples(), 2,
                                           *call.first_frame_us(), kRate, 500.0);
    const std::uint64_t trims = engine.metrics->trims.load();
    const std::uint64_t lost = engine.metrics->lost_frames.load();
    const std::uint64_t inserted = engine.metrics->inserted_frames.load();

    const auto removed_at = std::chrono::steady_clock::now();
    removal.remove(*server_);
    ASSERT_TRUE(eventually([&] { return !devices->published->published(); }, 5s)) << "the loss is seen";
    bool answering = true;
    const bool back = eventually(
        [&] {
          if (engine.health->status_at(engine.health->now_ms(), true)) answering = false;
          const std::uint32_t ours = source_index(*server_, SoundServerMicrophone::kSourceName);
          return devices->published->published() && ours != PA_INVALID_INDEX && source_of(*server_, call.index()) == ours;
        },
        10s);
    const auto back_after = std::chrono::steady_clock::now() - removed_at;
    ASSERT_TRUE(back) << "the microphone and the call on it come back";
    const std::size_t back_at = call.samples().size() / 2;
    pt::TestRecorder fresh(server_->control(), SoundServerMicrophone::kSourceName, kRate, 2);
    std::printf("%s: back after %.0f ms\n", removal.name,
                std::chrono::duration<double, std::milli>(back_after).count());
    EXPECT_LT(back_after, 2500ms);
    EXPECT_FALSE(call.ended());

    // PipeWire can take seconds to hand a recorder that joins just after the
    // republish its first audio: the delay is measured on 3 s of each.
    ASSERT_TRUE(eventually([&] {
      return call.samples().size() / 2 >= back_at + 3 * kRate && fresh.samples().size() / 2 >= 3 * kRate;
    })) << "the new recorder got " << fresh.samples().size() / 2 << " frames";
    EXPECT_TRUE(answering) << "the engine's output never stopped answering";
    const auto after = pt::estimate_delay(reference.samples(), 1, *reference.first_frame_us(), fresh.samples(), 2,
                                          *fresh.first_frame_us(), kRate, 500.0);
    std::printf("%s: delay %.1f ms before, %.1f ms after (correlation %.2f); lost %llu, inserted %llu\n",
                removal.name, before.delay_ms, after.delay_ms, after.correlation,
                static_cast<unsigned long long>(engine.metrics->lost_frames.load() - lost),
                static_cast<unsigned long long>(engine.metrics->inserted_frames.load() - inserted));
    EXPECT_GT(after.correlation, 0.5);
    EXPECT_NEAR(after.delay_ms, before.delay_ms, delay_swing_ms(server_kind()))
        << "the cleaned voice, at the delay it had";
    EXPECT_EQ(engine.metrics->trims.load(), trims);
    // PipeWire's server can leave a hole of a few 512-frame cycles of its
    // graph (up to 4 seen) in a recording as it links the call back and
    // other streams join the source; nothing like the outage itself.
    const std::size_t hole = server_kind() == pt::ServerKind::kPipeWire ? kRate * 60 / 1000 : kRate / 100;
    EXPECT_LT(longest_silence_from(call.samples(), 2, back_at), hole) << "frames of silence in a row";
  }
  engine.stop();
}

// The default-microphone switch while "ORVENA Microphone" is not the
// program's to give: another program (another user's instance on the same
// server) publishes the pair. The switch is refused, says so, and takes
// nothing; once that program is gone, the program publishes the pair itself
// and the switch the user asked for is made then.
TEST_P(PublishedMicrophoneTest, TheSwitchWaitsForTheProgramsOwnMicrophoneAndNeverTakesAnothers) {
  auto other = pulse::Client::connect(server_->client_settings("another-orvena"));
  ASSERT_TRUE(other) << other.error().chain();
  ASSERT_TRUE((*other)->set_property("orvena.owns", "microphone"));
  ASSERT_TRUE((*other)->load_module("module-null-sink", "sink_name=orvena_microphone_feed format=float32le rate=48000 "
                                                        "channels=2 sink_properties='orvena.published=microphone'"));
  ASSERT_TRUE((*other)->load_module(
      "module-remap-source", "source_name=orvena_microphone master=orvena_microphone_feed.monitor "
                             "source_properties='device.description=\"ORVENA Microphone\" orvena.published=microphone'"));

  SYSTEM_MIC_ENABLED.store(true);
  ENGINE_ACTIVE.store(true);
  auto devices = install_audio_devices({}, [](bool published) { follow_published_microphone(published); });
  ASSERT_TRUE(devices) << devices.error().chain();
  ASSERT_TRUE(devices->published);
  EXPECT_FALSE(devices->published->published());

  switch_to_virtual_mic();
  EXPECT_EQ(server_default_source(*server_), mic_.source) << "another program's microphone is not taken";
  EXPECT_FALSE(system_mic_status().active);

  // The other program ends (its pair stays, as a crash leaves it): the next
  // attempt takes the pair up, and the switch waiting for it is made.
  other->reset();
  EXPECT_TRUE(eventually([&] { return devices->published->published(); }, 20s));
  EXPECT_TRUE(eventually([&] { return server_default_source(*server_) == SoundServerMicrophone::kSourceName; }));
  EXPECT_TRUE(eventually([] { return system_mic_status().active; }));

  restore_default_mic();
  EXPECT_TRUE(eventually([&] { return server_default_source(*server_) == mic_.source; }));
}

// A sound server that restarts does not keep its default (the private one
// here restores nothing): with the switch on and the engine wanted, the
// program makes "ORVENA Microphone" the default again once it is published
// in the new server, and still gives the user's microphone back at the end.
TEST_P(PublishedMicrophoneTest, TheSwitchIsMadeAgainAfterTheServerRestarts) {
  SYSTEM_MIC_ENABLED.store(true);
  ENGINE_ACTIVE.store(true);
  auto devices = install_audio_devices({}, [](bool published) { follow_published_microphone(published); });
  ASSERT_TRUE(devices && devices->published && devices->published->published());
  switch_to_virtual_mic();
  ASSERT_TRUE(eventually([&] { return server_default_source(*server_) == SoundServerMicrophone::kSourceName; }));

  ASSERT_TRUE(server_->restart());
  auto mic = server_->add_test_microphone("Test Microphone");
  ASSERT_TRUE(mic) << mic.error().chain();
  mic_ = *mic;
  ASSERT_TRUE(server_->set_default_source(mic_.source));
  EXPECT_TRUE(eventually([&] { return server_default_source(*server_) == SoundServerMicrophone::kSourceName; }))
      << server_default_source(*server_);
  EXPECT_TRUE(eventually([] { return system_mic_status().active; }));

  restore_default_mic();
  EXPECT_TRUE(eventually([&] { return server_default_source(*server_) == mic_.source; }));
}

// A program plays into the feed sink (a call's output sent there by
// mistake): it is moved to the server's default output, and never heard in
// "ORVENA Microphone".
TEST_P(PublishedMicrophoneTest, AStreamPlayedIntoTheFeedIsSentToTheDefaultOutput) {
  ASSERT_TRUE(server_->add_speakers("speakers", "Test Speakers"));
  ASSERT_TRUE(server_->set_default_sink("speakers"));
  auto devices = install_audio_devices();
  ASSERT_TRUE(devices && devices->published && devices->published->published());
  pt::TestRecorder published(server_->control(), SoundServerMicrophone::kSourceName, kRate, 2);
  ASSERT_TRUE(published.ok());

  pt::TestPlayer call_output(server_->control(), SoundServerMicrophone::kFeedSinkName, noise(2.0), kRate, 2);
  ASSERT_TRUE(call_output.ok()) << call_output.ok().error().chain();
  const auto on_speakers = [&] {
    const auto speakers = rows_where(pactl(*server_, "list short sinks"), 1, "speakers");
    return !speakers.empty() && rows_where(pactl(*server_, "list short sink-inputs"), 1, speakers[0][0]).size() == 1;
  };
  EXPECT_TRUE(eventually(on_speakers, 5s)) << pactl(*server_, "list short sink-inputs");
  const std::size_t moved_at = published.samples().size() / 2;
  ASSERT_TRUE(eventually([&] { return published.samples().size() / 2 >= moved_at + kRate; }));
  const std::vector<float> heard = published.samples();
  for (std::size_t i = moved_at * 2; i < heard.size(); ++i) ASSERT_EQ(heard[i], 0.0f) << "sample " << i;
}

// The program quits while the sound server goes (a logout, an update's
// restart): the publication tells of the loss while it is torn down. The
// seam holds the loss where the old order crashed (the reconnection gone,
// the publication not yet), many times over.
TEST_P(PublishedMicrophoneTest, QuittingWhileTheServerGoesEndsCleanly) {
  auto devices = install_audio_devices();  // the driver's devices, for the publication's own
  ASSERT_TRUE(devices) << devices.error().chain();
  devices->published.reset();
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    std::atomic<bool> telling{false};
    std::atomic<bool> release{false};
    auto microphone = SoundServerMicrophone::publish(
        {.client = server_->client_settings("ORVENA Microphone"), .loss_told = [&] {
           telling.store(true);
           while (!release.load()) std::this_thread::sleep_for(1ms);
         }});
    ASSERT_TRUE(microphone && (*microphone)->published());
    server_->kill();
    ASSERT_TRUE(eventually([&] { return telling.load(); }, 5s));
    std::thread quitting([&] { microphone->reset(); });
    std::this_thread::sleep_for(50ms);  // the teardown is under way
    release.store(true);
    quitting.join();
    ASSERT_TRUE(server_->restart());
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, PublishedMicrophoneTest, every_server_kind(), server_kind_test_name);

}  // namespace
}  // namespace orvena::app
