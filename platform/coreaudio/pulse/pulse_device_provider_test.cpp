// The sound server's devices in the HAL, against a private sound server that
// each test starts and stops: PulseAudio, and PipeWire's PulseAudio server.
#include "platform/coreaudio/pulse/pulse_device_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/pulse/testing/hal_units.h"
#include "platform/coreaudio/pulse/testing/test_server.h"
#include "platform/coreaudio/pulse/testing/test_streams.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace orvena::coreaudio::pulse {
namespace {

using namespace std::chrono_literals;
using testing::default_hal_device;
using testing::find_hal_device;
using testing::hal_device_names;

// Waits for something the server or the HAL does on its own threads; the
// bound only keeps a broken build from waiting forever.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<float> sine(double frequency, float level, std::uint32_t rate, std::uint32_t channels, double seconds) {
  std::vector<float> signal(static_cast<std::size_t>(rate * seconds) * channels);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    signal[i] = level * static_cast<float>(std::sin(2.0 * M_PI * frequency * static_cast<double>(i / channels) / rate));
  }
  return signal;
}

// RMS of the last `seconds` of the samples.
double tail_rms(const std::vector<float>& samples, std::uint32_t rate, std::uint32_t channels, double seconds) {
  const auto count = std::min(samples.size(), static_cast<std::size_t>(rate * seconds) * channels);
  double sum = 0.0;
  for (std::size_t i = samples.size() - count; i < samples.size(); ++i) sum += double{samples[i]} * samples[i];
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

double tail_peak(const std::vector<float>& samples, std::uint32_t rate, std::uint32_t channels, double seconds) {
  const auto count = std::min(samples.size(), static_cast<std::size_t>(rate * seconds) * channels);
  float peak = 0.0F;
  for (std::size_t i = samples.size() - count; i < samples.size(); ++i) peak = std::max(peak, std::fabs(samples[i]));
  return peak;
}

// Counts the notifications of one property of one object.
class Listener {
 public:
  Listener(AudioObjectID object, AudioObjectPropertySelector selector)
      : object_(object), address_{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain} {
    EXPECT_EQ(AudioObjectAddPropertyListener(object_, &address_, &Listener::on_change, this), 0);
  }
  ~Listener() { AudioObjectRemovePropertyListener(object_, &address_, &Listener::on_change, this); }
  int calls() const { return calls_.load(); }

 private:
  static OSStatus on_change(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* self) {
    static_cast<Listener*>(self)->calls_.fetch_add(1);
    return 0;
  }
  AudioObjectID object_;
  AudioObjectPropertyAddress address_;
  std::atomic<int> calls_{0};
};

UInt32 u32_property(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus* status = nullptr) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  UInt32 value = 0;
  UInt32 size = sizeof value;
  const OSStatus result = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
  if (status != nullptr) *status = result;
  return value;
}

OSStatus set_default(bool input, AudioObjectID device) {
  const AudioObjectPropertyAddress address{
      input ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice,
      kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  return AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof device, &device);
}

std::string server_default_source(testing::TestServer& server) {
  auto info = server.control().server_info();
  return info ? info->default_source : "(no answer)";
}

class PulseProviderTest : public ::testing::TestWithParam<testing::ServerKind> {
 protected:
  void SetUp() override {
    HostClock::instance().use_real_time();
    auto server = testing::TestServer::start(GetParam());
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
  }
  void TearDown() override {
    install_providers({});
    provider_.reset();
    server_.reset();
  }

  void install(std::vector<std::shared_ptr<DeviceProvider>> others = {}) {
    auto provider = PulseDeviceProvider::connect(server_->client_settings("orvena-under-test"));
    ASSERT_TRUE(provider) << provider.error().chain();
    provider_ = *provider;
    others.insert(others.begin(), provider_);
    install_providers(std::move(others));
  }

  // The program's published microphone, as audioserver/sound_server_microphone.cpp makes it.
  void add_published_microphone() {
    ASSERT_TRUE(server_->control().load_module(
        "module-null-sink", "sink_name=orvena_microphone_feed sink_properties='device.description=\"ORVENA "
                            "Microphone feed\" orvena.published=microphone'"));
    ASSERT_TRUE(server_->control().load_module(
        "module-remap-source", "source_name=orvena_microphone master=orvena_microphone_feed.monitor "
                               "source_properties='device.description=\"ORVENA Microphone\" "
                               "orvena.published=microphone'"));
  }

  std::unique_ptr<testing::TestServer> server_;
  std::shared_ptr<PulseDeviceProvider> provider_;
};

TEST_P(PulseProviderTest, ListsSourcesAndSinksByDescriptionWithTheirFormats) {
  ASSERT_TRUE(server_->add_test_microphone("Test Microphone", 48000, 1));
  ASSERT_TRUE(server_->add_test_microphone("Headset Microphone", 44100, 2));
  ASSERT_TRUE(server_->add_speakers("speakers", "Test Speakers", 48000));
  add_published_microphone();
  install();

  // The speakers' monitor and the published microphone stay out; the null
  // sinks behind the test microphones are outputs like any other, and
  // their monitors virtual inputs.
  std::vector<std::string> names = hal_device_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Headset Microphone", "Headset Microphone feed",
                                             "Headset Microphone feed (câble virtuel)", "Test Microphone",
                                             "Test Microphone feed", "Test Microphone feed (câble virtuel)",
                                             "Test Speakers"}));

  // At the rate the server lists: the 44.1 kHz of the headset's feed sink,
  // which PulseAudio keeps for the source remapped from it and PipeWire
  // converts to its graph's rate.
  auto listed_rate = [&](const std::string& description, bool input) {
    auto devices = input ? server_->control().sources() : server_->control().sinks();
    EXPECT_TRUE(devices);
    const auto found = std::ranges::find(*devices, description, &DeviceInfo::description);
    return found == devices->end() ? 0.0 : static_cast<Float64>(found->rate);
  };
  struct Case {
    std::string name;
    bool input;
    UInt32 channels;
  };
  for (const Case& c : std::vector<Case>{{"Test Microphone", true, 1},
                                         {"Headset Microphone", true, 2},
                                         {"Headset Microphone feed", false, 2},
                                         {"Test Speakers", false, 2}}) {
    SCOPED_TRACE(c.name);
    const Float64 listed = listed_rate(c.name, c.input);
    const AudioObjectID device = find_hal_device(c.name, c.input);
    ASSERT_NE(device, kAudioObjectUnknown);
    EXPECT_EQ(find_hal_device(c.name, !c.input), kAudioObjectUnknown) << "streams in one direction only";
    const AudioObjectPropertyAddress layout{kAudioDevicePropertyStreamConfiguration,
                                            c.input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput,
                                            kAudioObjectPropertyElementMain};
    AudioBufferList list{};
    UInt32 size = sizeof list;
    ASSERT_EQ(AudioObjectGetPropertyData(device, &layout, 0, nullptr, &size, &list), 0);
    ASSERT_EQ(list.mNumberBuffers, 1U);
    EXPECT_EQ(list.mBuffers[0].mNumberChannels, c.channels);
    const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    Float64 nominal = 0.0;
    size = sizeof nominal;
    ASSERT_EQ(AudioObjectGetPropertyData(device, &rate, 0, nullptr, &size, &nominal), 0);
    EXPECT_EQ(nominal, listed);
    // The server keeps its rate: only the current one can be "set".
    Float64 other = listed == 48000.0 ? 44100.0 : 48000.0;
    EXPECT_EQ(AudioObjectSetPropertyData(device, &rate, 0, nullptr, sizeof other, &other),
              kAudioDeviceUnsupportedFormatError);
    EXPECT_EQ(AudioObjectSetPropertyData(device, &rate, 0, nullptr, sizeof nominal, &nominal), 0);
    EXPECT_EQ(u32_property(device, kAudioDevicePropertyDeviceIsAlive), 1U);
  }

  // The server's defaults are the HAL's.
  auto info = server_->control().server_info();
  ASSERT_TRUE(info);
  auto sources = server_->control().sources();
  ASSERT_TRUE(sources);
  auto source = std::find_if(sources->begin(), sources->end(),
                             [&](const DeviceInfo& s) { return s.name == info->default_source; });
  ASSERT_NE(source, sources->end());
  if (!source->published.empty() || source->monitor) {
    GTEST_FAIL() << "the test server's default source is not a listed device: " << source->name;
  }
  EXPECT_EQ(default_hal_device(true), find_hal_device(source->description, true));
}

TEST_P(PulseProviderTest, TheServersDefaultsComeFirstAndLaterDevicesLast) {
  auto first = server_->add_test_microphone("First Microphone");
  auto second = server_->add_test_microphone("Second Microphone");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(server_->add_speakers("speakers_a", "Speakers A"));
  ASSERT_TRUE(server_->add_speakers("speakers_b", "Speakers B"));
  ASSERT_TRUE(server_->set_default_source(second->source));
  ASSERT_TRUE(server_->set_default_sink("speakers_b"));
  install();

  std::vector<std::string> names = hal_device_names();
  ASSERT_GE(names.size(), 2U);
  EXPECT_EQ(names[0], "Second Microphone");
  EXPECT_EQ(names[1], "Speakers B");
  // The others keep the server's order.
  const auto at = [&](const char* name) { return std::ranges::find(names, std::string(name)) - names.begin(); };
  EXPECT_LT(at("First Microphone feed"), at("Second Microphone feed"));
  EXPECT_LT(at("Second Microphone feed"), at("Speakers A"));
  EXPECT_EQ(default_hal_device(true), find_hal_device("Second Microphone", true));
  EXPECT_EQ(default_hal_device(false), find_hal_device("Speakers B", false));

  ASSERT_TRUE(server_->add_test_microphone("Plugged Microphone"));
  ASSERT_TRUE(eventually([] { return hal_device_names().back() == "Plugged Microphone"; }));
  const std::vector<std::string> now = hal_device_names();
  EXPECT_TRUE(std::equal(names.begin(), names.end(), now.begin())) << "the earlier devices keep their places";
}

TEST_P(PulseProviderTest, ANullSinksMonitorIsAVirtualInputOfTheSinksSound) {
  ASSERT_TRUE(server_->add_speakers("speakers", "Test Speakers"));
  ASSERT_TRUE(server_->control().load_module(
      "module-null-sink",
      "sink_name=call_sink rate=48000 channels=2 sink_properties='device.description=\"Call sink\"'"));
  // Another null sink under the same description is told apart by its own name.
  ASSERT_TRUE(server_->control().load_module(
      "module-null-sink", "sink_name=second_call rate=48000 channels=2 sink_properties='device.description=\"Call sink\"'"));
  add_published_microphone();
  install();

  const AudioObjectID monitor = find_hal_device("Call sink (câble virtuel)", true);
  ASSERT_NE(monitor, kAudioObjectUnknown);
  EXPECT_EQ(find_hal_device("Call sink (câble virtuel)", false), kAudioObjectUnknown) << "an input only";
  EXPECT_NE(find_hal_device("Call sink (câble virtuel, second_call)", true), kAudioObjectUnknown);
  EXPECT_EQ(u32_property(monitor, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeVirtual);
  // Neither the speakers' sound nor the program's own feed is offered.
  for (const std::string& name : hal_device_names()) {
    EXPECT_EQ(name.find("Test Speakers ("), std::string::npos) << name;
    EXPECT_EQ(name.find("ORVENA Microphone feed"), std::string::npos) << name;
    EXPECT_EQ(name.find("Monitor of"), std::string::npos) << name;
  }

  // What a program plays into the sink is recorded from its monitor.
  testing::TestPlayer player(server_->control(), "call_sink", sine(440.0, 0.4F, 48000, 2, 1.0), 48000, 2);
  ASSERT_TRUE(player.ok()) << player.ok().error().chain();
  testing::HalCapture capture(monitor, 2);
  ASSERT_EQ(capture.start(), 0);
  ASSERT_TRUE(eventually([&] { return capture.samples().size() >= 2 * 48000; }));
  EXPECT_NEAR(tail_peak(capture.samples(), 48000, 2, 0.5), 0.4, 0.01);
  EXPECT_EQ(capture.stop(), 0);

  // A null sink made while the program runs (the server announces its
  // monitor before the sink) is offered too.
  ASSERT_TRUE(server_->control().load_module(
      "module-null-sink", "sink_name=late_sink sink_properties='device.description=\"Late sink\"'"));
  EXPECT_TRUE(eventually([] { return find_hal_device("Late sink (câble virtuel)", true) != kAudioObjectUnknown; }));
}

TEST_P(PulseProviderTest, DefaultInputIsSetBothWaysAndSeenByAnotherClient) {
  auto first = server_->add_test_microphone("First Microphone");
  auto second = server_->add_test_microphone("Second Microphone");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(server_->set_default_source(first->source));
  install();
  const AudioObjectID first_id = find_hal_device("First Microphone", true);
  const AudioObjectID second_id = find_hal_device("Second Microphone", true);
  ASSERT_EQ(default_hal_device(true), first_id);

  // Through the HAL, as the default-microphone switch does: another client sees it.
  Listener defaults(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  ASSERT_EQ(set_default(true, second_id), 0);
  EXPECT_TRUE(eventually([&] { return server_default_source(*server_) == second->source; }))
      << server_default_source(*server_);
  EXPECT_EQ(default_hal_device(true), second_id);

  // Another client (the desktop's settings) changes it: the HAL follows and tells its listeners.
  const int heard = defaults.calls();
  ASSERT_TRUE(server_->set_default_source(first->source));
  EXPECT_TRUE(eventually([&] { return default_hal_device(true) == first_id; }));
  EXPECT_TRUE(eventually([&] { return defaults.calls() > heard; }));

  // Restored through the HAL.
  ASSERT_EQ(set_default(true, second_id), 0);
  ASSERT_EQ(set_default(true, first_id), 0);
  EXPECT_TRUE(eventually([&] { return server_default_source(*server_) == first->source; }))
      << server_default_source(*server_);
}

TEST_P(PulseProviderTest, OnlyTheProgramsOwnPublishedMicrophoneStandsForItsDevice) {
  auto real = server_->add_test_microphone("Real Microphone");
  ASSERT_TRUE(real);
  ASSERT_TRUE(server_->set_default_source(real->source));
  add_published_microphone();
  // Another provider carries the program's "ORVENA Microphone" (the driver's, here simulated).
  sim::SimulatedSystemConfig loopback;
  loopback.loopback = true;
  auto simulated = sim::SimulatedSystem::create(loopback);
  ASSERT_TRUE(simulated);
  install({*simulated});
  ASSERT_EQ(std::ranges::count(hal_device_names(), std::string("ORVENA Microphone")), 1);
  const AudioObjectID orvena = find_hal_device("ORVENA Microphone", true);
  const AudioObjectID real_id = find_hal_device("Real Microphone", true);

  // While the source in the server is not the program's own publication (it
  // has none yet, or another program's was found), the server's default
  // could not follow: the switch is refused and nothing changes.
  EXPECT_NE(set_default(true, orvena), 0);
  EXPECT_EQ(server_default_source(*server_), real->source);
  EXPECT_EQ(default_hal_device(true), real_id);

  // Making the program's microphone the default makes its published source the server's default ...
  provider_->set_own_published_source("orvena_microphone");
  ASSERT_EQ(set_default(true, orvena), 0);
  EXPECT_TRUE(eventually([&] { return server_default_source(*server_) == "orvena_microphone"; }))
      << server_default_source(*server_);
  // ... and the previous one comes back the same way.
  ASSERT_EQ(set_default(true, real_id), 0);
  EXPECT_TRUE(eventually([&] { return server_default_source(*server_) == real->source; }))
      << server_default_source(*server_);
  // The desktop choosing the published source shows as the program's device.
  ASSERT_TRUE(server_->set_default_source("orvena_microphone"));
  EXPECT_TRUE(eventually([&] { return default_hal_device(true) == orvena; }));
  // A device the server does not know is the HAL's business alone.
  ASSERT_TRUE(server_->set_default_source(real->source));
  EXPECT_TRUE(eventually([&] { return default_hal_device(true) == real_id; }));
  const AudioObjectID output = find_hal_device("ORVENA Output", false);
  ASSERT_EQ(set_default(false, output), 0);
  EXPECT_EQ(default_hal_device(false), output);
}

TEST_P(PulseProviderTest, AudioMovesBothWaysAtItsLevel) {
  auto mic = server_->add_test_microphone("Test Microphone", 48000, 1);
  ASSERT_TRUE(mic);
  ASSERT_TRUE(server_->add_speakers("speakers", "Test Speakers", 48000));
  install();

  // A sine of amplitude 0.4 (RMS 0.283) played into the test microphone reaches a HAL capture unit.
  testing::TestPlayer player(server_->control(), mic->feed_sink, sine(440.0, 0.4F, 48000, 1, 1.0), 48000, 1);
  ASSERT_TRUE(player.ok()) << player.ok().error().chain();
  testing::HalCapture capture(find_hal_device("Test Microphone", true), 1);
  ASSERT_EQ(capture.start(), 0);
  // A HAL render unit playing the same sine in stereo reaches a recorder of the speakers' monitor.
  testing::HalRender render(find_hal_device("Test Speakers", false), 2, sine(440.0, 0.4F, 48000, 2, 1.0));
  ASSERT_EQ(render.start(), 0);
  testing::TestRecorder recorder(server_->control(), "speakers.monitor", 48000, 2);
  ASSERT_TRUE(recorder.ok()) << recorder.ok().error().chain();

  EXPECT_TRUE(eventually([&] { return capture.samples().size() >= 48000 && recorder.samples().size() >= 96000; }));
  // The sine's peak comes through unchanged; most of it is there (a loaded
  // machine may drop a fragment, which only lowers the RMS).
  for (const auto& [name, samples, channels] :
       {std::tuple{"capture", capture.samples(), 1U}, std::tuple{"playback", recorder.samples(), 2U}}) {
    SCOPED_TRACE(name);
    EXPECT_NEAR(tail_peak(samples, 48000, channels, 0.5), 0.4, 0.01);
    EXPECT_GT(tail_rms(samples, 48000, channels, 0.5), 0.2);
  }
  EXPECT_EQ(capture.stop(), 0);
}

TEST_P(PulseProviderTest, DeviceComingAndGoingReachesTheListenersAndStopsItsStream) {
  install();
  Listener devices(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  auto mic = server_->add_test_microphone("Plugged Microphone");
  ASSERT_TRUE(mic);
  ASSERT_TRUE(eventually([] { return find_hal_device("Plugged Microphone", true) != kAudioObjectUnknown; }));
  EXPECT_TRUE(eventually([&] { return devices.calls() > 0; }));  // told on the listeners' own thread
  const AudioObjectID device = find_hal_device("Plugged Microphone", true);

  testing::HalCapture capture(device, 1);
  ASSERT_EQ(capture.start(), 0);
  testing::TestPlayer player(server_->control(), mic->feed_sink, sine(440.0, 0.4F, 48000, 1, 1.0), 48000, 1);
  ASSERT_TRUE(eventually([&] { return capture.callbacks() > 10; }));

  Listener alive(device, kAudioDevicePropertyDeviceIsAlive);
  ASSERT_TRUE(server_->control().unload_module(mic->source_module));
  EXPECT_TRUE(eventually([&] { return alive.calls() > 0; }));
  EXPECT_TRUE(eventually([] { return find_hal_device("Plugged Microphone", true) == kAudioObjectUnknown; }));
  OSStatus status = 0;
  EXPECT_EQ(u32_property(device, kAudioDevicePropertyDeviceIsAlive, &status), 0U);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(u32_property(device, kAudioDevicePropertyTransportType, &status), 0U);
  EXPECT_EQ(status, kAudioHardwareBadObjectError);
  // No more cycles: the stream's device is gone, and stopping returns.
  const std::size_t seen = capture.callbacks();
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(capture.callbacks(), seen + 1);
  EXPECT_EQ(capture.stop(), 0);
  EXPECT_EQ(running_device_io_count(), 0U);
}

TEST_P(PulseProviderTest, ServerKilledMidRunTakesItsDevicesAndFailsCleanly) {
  auto mic = server_->add_test_microphone("Test Microphone");
  ASSERT_TRUE(mic);
  ASSERT_TRUE(server_->add_speakers("speakers", "Test Speakers"));
  install();
  const AudioObjectID input = find_hal_device("Test Microphone", true);
  const AudioObjectID output = find_hal_device("Test Speakers", false);
  testing::HalCapture capture(input, 1);
  testing::HalRender render(output, 2, sine(440.0, 0.4F, 48000, 2, 1.0));
  ASSERT_EQ(capture.start(), 0);
  ASSERT_EQ(render.start(), 0);
  testing::TestPlayer player(server_->control(), mic->feed_sink, sine(440.0, 0.4F, 48000, 1, 1.0), 48000, 1);
  ASSERT_TRUE(eventually([&] { return capture.callbacks() > 10; }));
  Listener input_alive(input, kAudioDevicePropertyDeviceIsAlive);
  Listener output_alive(output, kAudioDevicePropertyDeviceIsAlive);

  server_->kill();
  EXPECT_TRUE(eventually([&] { return !provider_->connected(); }));
  EXPECT_TRUE(eventually([&] { return input_alive.calls() > 0 && output_alive.calls() > 0; }));
  EXPECT_TRUE(eventually([] { return hal_device_names().empty(); }));
  EXPECT_EQ(default_hal_device(true), kAudioObjectUnknown);
  EXPECT_EQ(capture.stop(), 0);
  // A stream cannot start on a device of a server that is gone.
  testing::HalCapture late(input, 1);
  EXPECT_NE(late.start(), 0);
}

// The loop threads of this process named `name` (libpulse's, one per connection).
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Each restart of the server ends a connection and retires every device
// (one still recording among them); none of it stays once its I/O stopped:
// one connection, with its loop thread, is all that is left.
TEST_P(PulseProviderTest, RestartsLeaveNoConnectionOrDeviceBehind) {
  install();
  for (int restart = 0; restart < 3; ++restart) {
    SCOPED_TRACE(restart);
    auto mic = server_->add_test_microphone("Test Microphone");
    ASSERT_TRUE(mic) << mic.error().chain();
    ASSERT_TRUE(eventually([] { return find_hal_device("Test Microphone", true) != kAudioObjectUnknown; }));
    testing::HalCapture capture(find_hal_device("Test Microphone", true), 1);
    ASSERT_EQ(capture.start(), 0);
    ASSERT_TRUE(eventually([&] { return capture.callbacks() > 5; }));
    ASSERT_TRUE(server_->restart());
    EXPECT_EQ(capture.stop(), 0);
    ASSERT_TRUE(eventually([&] { return provider_->connected(); }));
  }
  EXPECT_TRUE(eventually([] { return threads_named("orvena-pulse") == 1; })) << threads_named("orvena-pulse");
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseProviderTest,
                         ::testing::Values(testing::ServerKind::kPulseAudio, testing::ServerKind::kPipeWire),
                         [](const auto& info) { return testing::server_kind_name(info.param); });

// The node latency ("<frames>/<rate>") PipeWire's PulseAudio server gave the
// record stream of that name, or "" when it has none.
std::string node_latency(Client& client, const std::string& stream_name) {
  struct Request {
    Client* client;
    std::string stream_name;
    std::string latency;
    bool done = false;
  } request{&client, stream_name};
  Client::Lock lock(client);
  pa_operation* operation = pa_context_get_source_output_info_list(
      client.context(),
      [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
        auto& r = *static_cast<Request*>(data);
        if (eol != 0) {
          r.done = true;
          r.client->signal();
          return;
        }
        const char* name = pa_proplist_gets(info->proplist, PA_PROP_MEDIA_NAME);
        const char* latency = pa_proplist_gets(info->proplist, "node.latency");
        if (name != nullptr && latency != nullptr && r.stream_name == name) r.latency = latency;
      },
      &request);
  EXPECT_NE(operation, nullptr);
  if (operation == nullptr) return "";
  EXPECT_TRUE(client.wait_locked([&] { return request.done; }, "listing the recording streams"));
  if (!request.done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return request.latency;
}

// PipeWire's graph cycles in the largest power of two of frames within the
// shortest node latency a stream asks for, and its PulseAudio server makes a
// record stream's fragment the stream's node latency. The program's input
// leaves the cycle at 512 frames of the graph's 48 kHz: not 256, at which
// that server drops pieces of every stream's audio now and then, nor 1024,
// a longer wait for every fragment.
TEST(PulseInputOnPipeWire, LeavesTheGraphACycleOf512Frames) {
  HostClock::instance().use_real_time();
  auto server = testing::TestServer::start(testing::ServerKind::kPipeWire);
  ASSERT_TRUE(server) << server.error().chain();
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint32_t channels;
  };
  const Case cases[] = {{"Mono Microphone", 48000, 1}, {"Stereo Microphone", 48000, 2}};
  for (const Case& c : cases) ASSERT_TRUE((*server)->add_test_microphone(c.name, c.rate, c.channels)) << c.name;
  auto provider = PulseDeviceProvider::connect((*server)->client_settings("orvena-under-test"));
  ASSERT_TRUE(provider) << provider.error().chain();
  install_providers({*provider});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HalCapture capture(find_hal_device(c.name, true), c.channels);
    ASSERT_EQ(capture.start(), 0);
    std::string latency;
    ASSERT_TRUE(eventually([&] {
      latency = node_latency((*server)->control(), "ORVENA capture");
      return !latency.empty();
    }));
    unsigned frames = 0;
    unsigned rate = 0;
    ASSERT_EQ(std::sscanf(latency.c_str(), "%u/%u", &frames, &rate), 2) << latency;
    ASSERT_GT(rate, 0U) << latency;
    const auto graph_frames = static_cast<unsigned>(std::uint64_t{frames} * 48000 / rate);
    EXPECT_EQ(std::bit_floor(graph_frames), 512U) << latency;
    EXPECT_EQ(capture.stop(), 0);
  }
  install_providers({});
}

// A record stream's fragment lasts at least 512 frames of PipeWire's 48 kHz
// graph at any rate (a frame less would make the cycle 256); on PulseAudio
// it is the 10 ms cycle.
TEST(PulseInputFragment, OnPipeWireLastsTheGraphsCycleOf512FramesElseTenMilliseconds) {
  struct Case {
    UInt32 rate;
    bool on_pipewire;
    UInt32 frames;
  };
  const Case cases[] = {{48000, true, 512}, {44100, true, 471}, {96000, true, 1024}, {16000, true, 171},
                        {48000, false, 480}, {44100, false, 441}};
  for (const Case& c : cases) {
    EXPECT_EQ(PulseDeviceIo::record_fragment_frames(c.rate, c.on_pipewire), c.frames)
        << c.rate << (c.on_pipewire ? " on PipeWire" : " on PulseAudio");
  }
}

TEST(PulseProviderConnect, NoServerIsAnErrorNotAHang) {
  auto provider = PulseDeviceProvider::connect(
      {.server = "unix:/nonexistent/orvena/native", .name = "orvena-test", .timeout = std::chrono::milliseconds(2000)});
  ASSERT_FALSE(provider);
  EXPECT_NE(provider.error().chain().find("sound server"), std::string::npos) << provider.error().chain();
}

TEST(PulseTransport, FollowsBusFormFactorAndClass) {
  struct Case {
    DeviceInfo info;
    UInt32 transport;
  };
  const std::vector<Case> cases{
      {{.bus = "usb"}, kAudioDeviceTransportTypeUSB},
      {{.bus = "bluetooth", .form_factor = "headset"}, kAudioDeviceTransportTypeBluetooth},
      {{.bus = "pci", .form_factor = "internal"}, kAudioDeviceTransportTypeBuiltIn},
      {{.form_factor = "internal"}, kAudioDeviceTransportTypeBuiltIn},
      {{.device_class = "abstract"}, kAudioDeviceTransportTypeVirtual},
      {{.factory_name = "support.null-audio-sink"}, kAudioDeviceTransportTypeVirtual},
      {{.device_class = "sound", .factory_name = "support.null-audio-sink"}, kAudioDeviceTransportTypeUnknown},
      {{.device_class = "filter"}, kAudioDeviceTransportTypeVirtual},
      {{.device_class = "monitor"}, kAudioDeviceTransportTypeVirtual},
      {{.device_class = "sound"}, kAudioDeviceTransportTypeUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transport_of(c.info), c.transport)
        << c.info.bus << "/" << c.info.form_factor << "/" << c.info.device_class << "/" << c.info.factory_name;
  }
}

}  // namespace
}  // namespace orvena::coreaudio::pulse
