/*
 * Checks simulated audio devices at three levels: running I/O, signal generation and device set
 * configuration. The I/O tests install a set of devices, attach HAL output units to them by device
 * id and advance a stepped host clock, so the number of frames delivered follows from arithmetic
 * and not from real time. Render and input callbacks run on the devices' I/O threads and leave
 * counts or samples in objects owned by the test, which must outlive the units using them. Other
 * tests call the WAV, looped take and voice generators directly. The last group feeds JSON text to
 * the parser and compares the error chain, then loads a set through the environment variable.
 */
#include "platform/coreaudio/sim/simulated_system.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/audio_unit.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/sim/sim_config.h"
#include "platform/coreaudio/sim/voice_sample.h"

namespace orvena::coreaudio::sim {
namespace {

using namespace std::chrono_literals;

// Frames the device's I/O delivers to a running output unit over `duration`.
struct FrameCounter {
  // Atomic because a device's I/O thread adds to it while the test thread may read it.
  std::atomic<std::uint64_t> frames{0};
  // Only counts: the buffers are left untouched, so this suits tests that look at timing and not
  // at sound. `ref` must point to a FrameCounter.
  static OSStatus render(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 count,
                         AudioBufferList*) {
    static_cast<FrameCounter*>(ref)->frames += count;
    return noErr;
  }
};

// Ties a playing output unit to a scope: the constructor starts it and the destructor stops it.
// The counter is held by address in the callback, so declare it before this object; locals are
// destroyed in reverse order and the unit then stops first.
class RunningOutput {
 public:
  // `proc` receives the address of `counter` as its reference pointer, so a replacement such as
  // render_ramp has to cast it back to FrameCounter. Device, format and callback are set before
  // the start, because the first cycle may call `proc` as soon as the unit runs.
  RunningOutput(AudioDeviceID device, FrameCounter& counter, AURenderCallback proc = FrameCounter::render) {
    const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                                kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &description), &unit_);
    AudioUnitInitialize(unit_);
    AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device, 4);
    // Interleaved stereo floats: 2 channels of 4 bytes make 8 bytes per frame, and with one frame
    // per packet also 8 per packet. The structure is one 8-byte rate and eight 4-byte fields,
    // which gives the size of 40 passed below.
    const AudioStreamBasicDescription format{48000, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 8, 1, 8,
                                             2, 32, 0};
    // The input scope of element 0 is the side on which the client hands samples to the unit, so
    // this is the layout the render callback has to fill.
    AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format, 40);
    const AURenderCallbackStruct callback{proc, &counter};
    AudioUnitSetProperty(unit_, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                         sizeof callback);
    // EXPECT and not ASSERT, since a fatal assertion returns from the function and does not
    // compile in a constructor.
    EXPECT_EQ(AudioOutputUnitStart(unit_), 0);
  }
  ~RunningOutput() {
    // Stopping comes before disposal so that no new render cycle is started on a unit that is
    // being torn down.
    AudioOutputUnitStop(unit_);
    AudioComponentInstanceDispose(unit_);
  }

 private:
  AudioUnit unit_ = nullptr;
};

// Common setup of the I/O tests. The clock is switched to stepped mode before the devices exist,
// so their time moves with the test's advance() calls. The new set replaces whatever providers an
// earlier test installed.
std::shared_ptr<SimulatedSystem> install(std::vector<SimulatedDeviceConfig> devices, bool loopback = false) {
  HostClock::instance().use_stepped();
  SimulatedSystemConfig config;
  config.devices = std::move(devices);
  config.loopback = loopback;
  return install_simulated_system(config);
}

// At 48 kHz a 480-frame buffer lasts 10 ms, so 10 s is 1000 cycles on the nominal device. A drift
// of 1000 ppm scales that by 1.001 or 0.999, giving 1001 and 999 cycles. These are whole buffers,
// which is why the counts can be compared exactly; another buffer size or duration may need a
// tolerance.
TEST(SimulatedSystemTest, DriftChangesTheFramesDeliveredPerSecond) {
  auto system = install({{.name = "Nominal", .output_channels = 2, .buffer_frames = 480},
                         {.name = "Fast", .output_channels = 2, .buffer_frames = 480, .drift_ppm = 1000.0},
                         {.name = "Slow", .output_channels = 2, .buffer_frames = 480, .drift_ppm = -1000.0}});
  // Declared outside the block so that they outlive the units, and read after the block, when the
  // three units have stopped.
  FrameCounter nominal, fast, slow;
  {
    RunningOutput a(system->device("Nominal")->id(), nominal);
    RunningOutput b(system->device("Fast")->id(), fast);
    RunningOutput c(system->device("Slow")->id(), slow);
    HostClock::instance().advance(10s);
  }
  EXPECT_EQ(nominal.frames, 480000U);
  // 1000 ppm over 10 s is 480 frames: one buffer more or less.
  EXPECT_EQ(fast.frames, 480480U);
  EXPECT_EQ(slow.frames, 479520U);
}

// Each 100 ms step is ten cycles of 480 frames, or 4800 frames. The final count is 9600 and not
// 14400: time that passes during a stall is lost, and the device does not catch up on it after
// resuming.
TEST(SimulatedSystemTest, StalledDeviceDeliversNoCyclesUntilResumed) {
  auto system = install({{.name = "Out", .output_channels = 2, .buffer_frames = 480}});
  FrameCounter counter;
  RunningOutput output(system->device("Out")->id(), counter);
  HostClock::instance().advance(100ms);
  EXPECT_EQ(counter.frames, 4800U);
  system->device("Out")->set_stalled(true);
  HostClock::instance().advance(100ms);
  EXPECT_EQ(counter.frames, 4800U);
  system->device("Out")->set_stalled(false);
  HostClock::instance().advance(100ms);
  EXPECT_EQ(counter.frames, 9600U);
}

// Plays a signal in which a sample tells its own position: frame n holds n / 100000 on the left
// and the negated value on the right, so frame 250 is 0.0025 and -0.0025. Lost, repeated or
// swapped samples therefore show up in a comparison. Frame 0 is zero and cannot be told from
// silence. The ramp stays below full scale for the first 100000 frames.
OSStatus render_ramp(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                     AudioBufferList* data) {
  auto* counter = static_cast<FrameCounter*>(ref);
  auto* out = static_cast<float*>(data->mBuffers[0].mData);
  for (UInt32 f = 0; f < frames; ++f) {
    const float value = static_cast<float>(counter->frames + f) / 100000.0F;
    out[2 * f] = value;
    out[2 * f + 1] = -value;
  }
  // Advanced only after the loop, because the loop uses the old count as the position of the
  // buffer's first frame.
  counter->frames += frames;
  return noErr;
}

// Collects what an input unit records. `unit` has to be set before the start, as the callback
// pulls the samples through it, and `samples` belongs to the I/O thread until the unit is stopped.
struct Capture {
  AudioUnit unit = nullptr;
  std::vector<float> samples;
  // An input callback is told that samples are ready but is not given them; it fetches them with
  // AudioUnitRender, passing on the same flags, time and bus. A failed fetch adds nothing to
  // `samples`, so the test sees it as missing frames.
  static OSStatus input(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                        UInt32 frames, AudioBufferList*) {
    auto* capture = static_cast<Capture*>(ref);
    // Room for 4096 stereo frames, the default max_buffer_frames of a simulated device. A cycle
    // with more frames would not fit.
    float buffer[2 * 4096];
    // One interleaved buffer of two channels: 8 bytes per frame.
    AudioBufferList list{1, {{2, frames * 8, buffer}}};
    if (AudioUnitRender(capture->unit, flags, time, bus, frames, &list) == noErr) {
      capture->samples.insert(capture->samples.end(), buffer, buffer + 2 * frames);
    }
    return noErr;
  }
};

// Plays the ramp into the loop-back output while a second unit records from the loop-back
// microphone, then searches the recording for the ramp.
TEST(SimulatedSystemTest, LoopbackOutputFeedsTheLoopbackMicrophone) {
  auto system = install({}, true);
  ASSERT_NE(system->device("ORVENA Output"), nullptr);
  ASSERT_NE(system->device("ORVENA Microphone"), nullptr);
  EXPECT_EQ(system->device("ORVENA Microphone")->config().transport, kAudioDeviceTransportTypeVirtual);
  Capture capture;
  // 200 ms at 48 kHz is 9600 frames or 19200 samples, so the vector does not have to reallocate
  // inside the input callback.
  capture.samples.reserve(48000);
  const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &description), &capture.unit);
  AudioUnitInitialize(capture.unit);
  const UInt32 on = 1;
  const UInt32 off = 0;
  // On a HAL output unit, element 1 is the input side and element 0 the output side. Both switches
  // are set before the device is selected, since the microphone has no output channels to play to.
  AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, 4);
  AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &off, 4);
  const AudioDeviceID mic = system->device("ORVENA Microphone")->id();
  AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &mic, 4);
  const AudioStreamBasicDescription format{48000, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 8, 1, 8,
                                           2, 32, 0};
  // The output scope of element 1 is where the unit hands recorded samples to the client, so this
  // fixes the layout that Capture::input receives.
  AudioUnitSetProperty(capture.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &format, 40);
  const AURenderCallbackStruct callback{Capture::input, &capture};
  AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &callback,
                       sizeof callback);
  FrameCounter played;
  {
    RunningOutput output(system->device("ORVENA Output")->id(), played, render_ramp);
    ASSERT_EQ(AudioOutputUnitStart(capture.unit), 0);
    HostClock::instance().advance(200ms);
    // Recording stops here and playback at the end of the block; after that no callback touches
    // `samples`, and the checks below can read it without a lock.
    AudioOutputUnitStop(capture.unit);
  }
  AudioComponentInstanceDispose(capture.unit);
  // The microphone returns the ramp in order after some leading silence. The
  // two devices run on I/O threads of their own, so in a cycle where the
  // microphone reads before the output has written it gets silence: the ramp
  // may pause, but never repeats or skips a value.
  auto first = std::find_if(capture.samples.begin(), capture.samples.end(), [](float v) { return v != 0.0F; });
  ASSERT_NE(first, capture.samples.end());
  const std::size_t start = static_cast<std::size_t>(first - capture.samples.begin());
  // The left sample comes first in a frame, so an odd index would mean that the channels had
  // slipped by one.
  ASSERT_EQ(start % 2, 0U);
  // Counting starts from the value found and not from frame 1, so the check does not depend on
  // which frame of the ramp was recorded first.
  float next = capture.samples[start] * 100000.0F;
  std::size_t checked = 0;
  for (std::size_t i = start; i + 1 < capture.samples.size() && checked < 1000; i += 2) {
    // Only frame 0 of the ramp is zero on both channels, and the search has already passed it, so
    // a zero pair here is a pause. Skipping it leaves `next` unchanged: the ramp must go on with
    // the value that was due.
    if (capture.samples[i] == 0.0F && capture.samples[i + 1] == 0.0F) continue;
    const float expected = next / 100000.0F;
    ASSERT_FLOAT_EQ(capture.samples[i], expected) << i;
    ASSERT_FLOAT_EQ(capture.samples[i + 1], -expected);
    next += 1.0F;
    ++checked;
  }
  // The loop also ends when the recording runs out, so without this check a recording with few
  // audible frames would pass.
  EXPECT_EQ(checked, 1000U);
}

// Makes a round trip: the ramp is played into a WAV sink, the file is read with libsndfile
// independently of the simulator, and then read again through the simulator's own WAV source.
TEST(SimulatedSystemTest, WavSinkWritesWhatWasPlayedAndAWavSourcePlaysItBack) {
  // The process id keeps test programs running at the same time out of each other's files.
  const auto folder = std::filesystem::temp_directory_path() / ("orvena_sim_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "played.wav").string();
  {
    auto system = install({{.name = "Out", .output_channels = 2, .buffer_frames = 480,
                            .sink = {.kind = SinkKind::kWav, .path = path}}});
    FrameCounter counter;
    RunningOutput output(system->device("Out")->id(), counter, render_ramp);
    HostClock::instance().advance(100ms);
  }
  // Zeroed because libsndfile requires the format field to be 0 when a file is opened for reading.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 48000);
  // 100 ms at 48 kHz: exactly what the ten cycles played, with no extra or missing frames.
  EXPECT_EQ(info.frames, 4800);
  std::vector<float> samples(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  // Index 2 * 100 is the left sample of frame 100, and the one after it the right sample.
  EXPECT_FLOAT_EQ(samples[2 * 100], 100.0F / 100000.0F);
  EXPECT_FLOAT_EQ(samples[2 * 100 + 1], -100.0F / 100000.0F);

  auto source = make_wav_source(path);
  ASSERT_TRUE(source);
  (*source)->prepare(48000);
  float frame[2 * 4];
  (*source)->render_rt(frame, 4, 2);
  // Looks at the second frame, because the first is zero and a silent source would match it too.
  EXPECT_FLOAT_EQ(frame[2], 1.0F / 100000.0F);
  EXPECT_FLOAT_EQ(frame[3], -1.0F / 100000.0F);
  EXPECT_FALSE(make_wav_source((folder / "missing.wav").string()));
  std::filesystem::remove_all(folder);
}

// A take at half the device rate: every other frame is interpolated, the last
// frame holds, and the loop restarts after twice the take's length.
TEST(SimulatedSystemTest, LoopedTakeConvertsToTheDeviceRateAsItPlays) {
  // At 48 kHz the position in the take moves 0.5 per output frame. Output frame 7 is at 3.5, where
  // no later sample exists to interpolate towards, so it stays at 3.0; frame 8 is at 4.0, the end,
  // and starts again at 0.0. Halves are exact in binary, so the values can be compared without
  // tolerance.
  auto take = make_looped_take({0.0F, 1.0F, 2.0F, 3.0F}, 24000.0);
  take->prepare(48000.0);
  float out[2 * 10];
  take->render_rt(out, 10, 2);
  const float expected[] = {0.0F, 0.5F, 1.0F, 1.5F, 2.0F, 2.5F, 3.0F, 3.0F, 0.0F, 0.5F};
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(out[2 * i], expected[i]) << i;
    // The take has one channel, and its value goes to both output channels.
    EXPECT_EQ(out[2 * i + 1], expected[i]) << i;
  }
  // Preparing again also rewinds. After ten frames at half speed the position would be 1.0, yet
  // the first value expected now is 0.0.
  take->prepare(24000.0);
  take->render_rt(out, 5, 1);
  EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{0.0F, 1.0F, 2.0F, 3.0F, 0.0F}));
}

// A WAV header is checked before the take is read: one that says 1 Hz once
// made the start allocate gigabytes for the converted take.
TEST(SimulatedSystemTest, WavSourceRefusesAHeaderOutsideTheSimulatedRates) {
  const auto path =
      std::filesystem::temp_directory_path() / ("orvena_sim_rate_" + std::to_string(::getpid()) + ".wav");
  const auto write_wav = [&](std::uint32_t rate) {
    // RIFF/WAVE, 16-bit PCM mono, four samples.
    std::string bytes = "RIFF";
    // Appends the lowest byte first, the order a RIFF file uses, whatever the byte order of the
    // machine.
    const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i)); };
    const auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) bytes += static_cast<char>(v >> (8 * i)); };
    // The RIFF size counts what follows it: 4 bytes for WAVE, 24 for the format chunk, 8 for the
    // data chunk's header and 8 of samples, 44 together.
    u32(36 + 8);
    bytes += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    // Bytes per second: one channel of 2 bytes per sample.
    u32(rate * 2);
    u16(2);
    u16(16);
    bytes += "data";
    u32(8);
    bytes += std::string(8, '\x10');
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and complete when a source opens it. Opening also truncates the file from the previous
    // round.
    std::ofstream(path, std::ios::binary) << bytes;
  };
  // The same bytes are first accepted with a valid rate, so the refusals below can only come from
  // the rate.
  write_wav(48000);
  EXPECT_TRUE(make_wav_source(path.string()));
  // 7999 is one below the lower limit of 8000; 400000 is above the upper limit of 384000.
  for (std::uint32_t rate : {1u, 7999u, 400000u}) {
    SCOPED_TRACE(rate);
    write_wav(rate);
    auto source = make_wav_source(path.string());
    ASSERT_FALSE(source);
    // The outer message names the file and its cause gives the reason, so both levels are checked.
    EXPECT_EQ(source.error().message(), "Cannot use WAV file " + path.string());
    ASSERT_NE(source.error().cause(), nullptr);
    EXPECT_EQ(source.error().cause()->message(),
              "sample rate " + std::to_string(rate) + " Hz lies outside 8000 to 384000 Hz");
  }
  std::filesystem::remove(path);
}

// Generates the sample twice with the same arguments and demands equal results, then measures its
// peak and the energy in 50 ms blocks of 2400 samples, 40 of them in 2 s.
TEST(SimulatedSystemTest, VoiceSampleIsDeterministicSpeechLikeAndBounded) {
  const std::vector<float> a = make_voice_with_noise(48000, 2.0);
  const std::vector<float> b = make_voice_with_noise(48000, 2.0);
  ASSERT_EQ(a.size(), 96000U);
  EXPECT_EQ(a, b);
  float peak = 0.0F;
  for (float v : a) peak = std::max(peak, std::abs(v));
  EXPECT_LE(peak, 0.45F);
  // Syllables and pauses: the loudest 50 ms is far louder than the quietest.
  double loudest = 0.0;
  // Larger than any block can reach: with the peak limited to 0.45, a block's energy is at most
  // 2400 * 0.2025 = 486, so the first block replaces it.
  double quietest = 1e9;
  for (std::size_t block = 0; block + 2400 <= a.size(); block += 2400) {
    double energy = 0.0;
    for (std::size_t i = block; i < block + 2400; ++i) energy += static_cast<double>(a[i]) * a[i];
    loudest = std::max(loudest, energy);
    quietest = std::min(quietest, energy);
  }
  // A factor of 100 in energy is a factor of 10 in amplitude.
  EXPECT_GT(loudest, 100.0 * quietest);
  EXPECT_GT(quietest, 0.0);  // the room noise never stops
}

// A fixture that cannot be built stops the test program with the reason, in
// release builds too.
TEST(SimulatedSystemTest, UnusableTestDeviceSetDiesWithTheReason) {
  SimulatedSystemConfig config;
  config.devices.push_back({.name = "Mic", .input_channels = 1,
                            .source = {.kind = SourceKind::kWav, .path = "/nonexistent/take.wav"}});
  // The statement runs in a child process, so the exit does not end this program and the providers
  // installed here stay as they are. The pattern is matched against what the child writes to
  // standard error.
  EXPECT_DEATH(install_simulated_system(config), "test device set cannot be created: .*take.wav");
}

TEST(SimConfigTest, ParsesTheDocumentedForm) {
  auto config = parse_sim_config(R"({
    "loopback": true,
    "devices": [
      {"name": "USB Microphone", "input_channels": 1, "sample_rate": 44100,
       "rates": [44100, 48000, [8000, 96000]], "format": "I16",
       "buffer_frames": 256, "buffer_frame_range": [32, 4096], "transport": "usb ",
       "default_input": true, "drift_ppm": 25.5,
       "source": {"type": "tone", "frequency": 1000, "level": 0.5}},
      {"name": "Speakers", "output_channels": 2, "default_output": true,
       "sink": {"type": "memory", "seconds": 3}}
    ]
  })");
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_TRUE(config->loopback);
  ASSERT_EQ(config->devices.size(), 2U);
  const SimulatedDeviceConfig& mic = config->devices[0];
  EXPECT_EQ(mic.sample_rate, 44100.0);
  ASSERT_EQ(mic.available_rates.size(), 3U);
  // A pair in "rates" becomes one continuous range, while a plain number becomes a range whose two
  // ends are equal.
  EXPECT_EQ(mic.available_rates[2].mMinimum, 8000.0);
  EXPECT_EQ(mic.available_rates[2].mMaximum, 96000.0);
  EXPECT_EQ(mic.format, DeviceFormat::kI16);
  // The transport is a four-character code, so the trailing space in "usb " counts; the next test
  // expects "usb" to be refused.
  EXPECT_EQ(mic.transport, kAudioDeviceTransportTypeUSB);
  EXPECT_EQ(mic.drift_ppm, 25.5);
  EXPECT_EQ(mic.source.kind, SourceKind::kTone);
  EXPECT_EQ(mic.source.frequency, 1000.0);
  EXPECT_EQ(config->devices[1].sink.kind, SinkKind::kMemory);
  EXPECT_EQ(config->devices[1].sink.seconds, 3.0);
}

TEST(SimConfigTest, RejectsWhatCannotBeSimulated) {
  // In order: no name, no channels in either direction, an unknown format, a transport of three
  // characters, a buffer above the default maximum of 4096, a WAV source without a path, a channel
  // count given as a string, and JSON that breaks off.
  const char* invalid[] = {
      R"({"devices": [{"input_channels": 1}]})",
      R"({"devices": [{"name": "x"}]})",
      R"({"devices": [{"name": "x", "input_channels": 1, "format": "U8"}]})",
      R"({"devices": [{"name": "x", "input_channels": 1, "transport": "usb"}]})",
      R"({"devices": [{"name": "x", "input_channels": 1, "buffer_frames": 8192}]})",
      R"({"devices": [{"name": "x", "input_channels": 1, "source": {"type": "wav"}}]})",
      R"({"devices": [{"name": "x", "input_channels": "one"}]})",
      R"({"devices": [)",
  };
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_sim_config(text));
  }
}

// Every number of a device file is range-checked on load; the error names
// the member (a negative or huge channel count once aborted the process, a
// zero buffer spun a device thread, a huge rate or sink allocated gigabytes).
TEST(SimConfigTest, RefusesNumbersOutOfRangeNamingTheMember) {
  struct Case {
    const char* members;  // of a device named "Mic", after "input_channels": 1
    const char* error;    // the innermost message; nullptr: accepted
  };
  // The accepted rows sit on the limits and show that 4096.0 counts as a whole number. The sink
  // limit is on samples as well as seconds: 600 s * 48000 * 2 is 57600000 and fits under 67108864,
  // whereas 3600 s gives 345600000 and is refused although 3600 is within the range for seconds.
  const Case cases[] = {
      {R"("sample_rate": 8000, "buffer_frames": 15)", nullptr},
      {R"("sample_rate": 384000, "buffer_frames": 4096.0)", nullptr},
      {R"("output_channels": 2, "sink": {"type": "memory", "seconds": 600})", nullptr},
      {R"("input_channels": -1)", "input_channels: must be a whole number from 0 to 64, got -1"},
      {R"("input_channels": 1e30)", "input_channels: must be a whole number from 0 to 64, got 1e+30"},
      {R"("input_channels": 1.5)", "input_channels: must be a whole number from 0 to 64, got 1.5"},
      {R"("input_channels": "one")", "input_channels: must be a whole number from 0 to 64, got \"one\""},
      {R"("output_channels": 65)", "output_channels: must be a whole number from 0 to 64, got 65"},
      {R"("sample_rate": 1e9)", "sample_rate: must be a number from 8000 to 384000, got 1000000000.0"},
      {R"("sample_rate": 0)", "sample_rate: must be a number from 8000 to 384000, got 0"},
      {R"("sample_rate": -48000)", "sample_rate: must be a number from 8000 to 384000, got -48000"},
      {R"("buffer_frames": 0)", "buffer_frames: must be a whole number from 15 to 4096, got 0"},
      {R"("buffer_frames": 256.5)", "buffer_frames: must be a whole number from 15 to 4096, got 256.5"},
      {R"("buffer_frame_range": [0, 4096])",
       "buffer_frame_range: must be [minimum, maximum] whole numbers from 1 to 16384, minimum first, got [0,4096]"},
      {R"("buffer_frame_range": [4096, 32])",
       "buffer_frame_range: must be [minimum, maximum] whole numbers from 1 to 16384, minimum first, got [4096,32]"},
      {R"("buffer_frame_range": [32, 1e9])",
       "buffer_frame_range: must be [minimum, maximum] whole numbers from 1 to 16384, minimum first, got "
       "[32,1000000000.0]"},
      {R"("buffer_frame_range": [32, 256])",
       "buffer_frames: the default of 512 lies outside buffer_frame_range; give one inside it"},
      {R"("rates": [1e9])",
       "rates: must hold rates from 8000 to 384000 Hz or [minimum, maximum] ranges of them, got 1000000000.0"},
      {R"("rates": [[96000, 8000]])",
       "rates: must hold rates from 8000 to 384000 Hz or [minimum, maximum] ranges of them, got [96000,8000]"},
      {R"("rates": 48000)",
       "rates: must hold rates from 8000 to 384000 Hz or [minimum, maximum] ranges of them, got 48000"},
      {R"("drift_ppm": -1e6)", "drift_ppm: must be a number from -10000 to 10000, got -1000000.0"},
      {R"("default_input": "yes")", "default_input: must be true or false, got \"yes\""},
      {R"("source": {"type": "tone", "frequency": -1})",
       "source.frequency: must be a number from 0 to 192000, got -1"},
      {R"("source": {"type": "noise", "level": 2})", "source.level: must be a number from 0 to 1, got 2"},
      {R"("output_channels": 2, "sink": {"type": "memory", "seconds": -1})",
       "sink.seconds: must be a number from 0 to 3600, got -1"},
      {R"("output_channels": 2, "sink": {"type": "memory", "seconds": 1e12})",
       "sink.seconds: must be a number from 0 to 3600, got 1000000000000.0"},
      {R"("output_channels": 2, "sink": {"type": "memory", "seconds": 3600})",
       "sink.seconds: keeps more than 67108864 samples at 48000 Hz on 2 channels, got 3600"},
      {R"("sink": [])", "sink: must be an object, got []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // The members are appended to an object that already has "input_channels": 1. A row that sets
    // input_channels again thus repeats the key, and its expected error relies on the later value
    // winning.
    const std::string text =
        std::string(R"({"devices": [{"name": "Mic", "input_channels": 1, )") + c.members + "}]}";
    auto config = parse_sim_config(text);
    if (c.error == nullptr) {
      EXPECT_TRUE(config) << config.error().chain();
      continue;
    }
    ASSERT_FALSE(config);
    // The outer message identifies the device by index and name; the member at fault is named only
    // in the cause.
    EXPECT_EQ(config.error().message(), "Invalid simulated device 0 'Mic'");
    ASSERT_NE(config.error().cause(), nullptr);
    EXPECT_EQ(config.error().cause()->message(), c.error);
  }
  // Errors above the level of a device, where there is no index or name to report, so only the
  // cause is compared.
  const std::pair<const char*, const char*> documents[] = {
      {R"({"loopback": 1})", "loopback: must be true or false, got 1"},
      {R"({"devices": {"name": "Mic"}})", "devices: must be an array, got {\"name\":\"Mic\"}"},
      {R"([])", "the file must hold a JSON object"},
  };
  for (const auto& [text, error] : documents) {
    SCOPED_TRACE(text);
    auto config = parse_sim_config(text);
    ASSERT_FALSE(config);
    ASSERT_NE(config.error().cause(), nullptr);
    EXPECT_EQ(config.error().cause()->message(), error);
  }
}

TEST(SimConfigTest, EnvironmentNamesTheDeviceFileAndFallsBackToTheBuiltInSet) {
  const auto path = std::filesystem::temp_directory_path() / ("orvena_sim_devices_" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << R"({"devices": [{"name": "Only Mic", "input_channels": 1, "source": {"type": "silence"}}]})";
  ::setenv("ORVENA_SIM_DEVICES", path.c_str(), 1);
  auto providers = default_providers();
  // default_providers() returns the general provider type; the cast confirms that the first one is
  // a simulated system and gives access to its devices. The pointer is owned by `providers` and
  // has to be fetched again after the reassignment below.
  auto* system = dynamic_cast<SimulatedSystem*>(providers.at(0).get());
  ASSERT_NE(system, nullptr);
  ASSERT_EQ(system->devices().size(), 1U);
  EXPECT_EQ(system->devices()[0]->config().name, "Only Mic");

  ::setenv("ORVENA_SIM_DEVICES", (path.string() + ".missing").c_str(), 1);
  providers = default_providers();
  system = dynamic_cast<SimulatedSystem*>(providers.at(0).get());
  ASSERT_NE(system, nullptr);
  std::vector<std::string> names;
  for (const auto& device : system->devices()) names.push_back(device->config().name);
  // A file that cannot be read leads to the built-in set and not to an empty one. The order
  // matters in this comparison: the loop-back pair comes after the other devices.
  EXPECT_EQ(names, (std::vector<std::string>{"Simulated Microphone", "Simulated Speakers", "ORVENA Output",
                                             "ORVENA Microphone"}));
  ::unsetenv("ORVENA_SIM_DEVICES");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvena::coreaudio::sim
