// Cost of the real-time paths of the stand-in: converting one buffer between
// a client format and the device's float frames, and one whole I/O cycle of a
// render stream (the I/O thread woken by the stepped clock, the unit's
// callback, conversion, the sink).
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/audio_unit.h"
#include "platform/coreaudio/detail/sample_codec.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace orvena::coreaudio {
namespace {

// At 48000 Hz these 512 frames last 10.667 ms, the step by which BM_RenderCycle moves the clock,
// so a change here has to change that period too.
constexpr UInt32 kFrames = 512;

AudioStreamBasicDescription stereo(AudioFormatFlags flags, UInt32 bits) {
  // Two packed, interleaved channels: 16 bits give 4 bytes a frame, 32 bits give 8. A PCM packet
  // is one frame, so the same number serves as both sizes.
  const UInt32 bytes = bits / 8 * 2;
  return {48000, kAudioFormatLinearPCM, flags, bytes, 1, bytes, 2, bits, 0};
}

void BM_EncodeStereo(benchmark::State& state, AudioStreamBasicDescription format) {
  detail::SampleCodec codec;
  // The codec is chosen before the timed loop, so only the conversion itself is measured.
  detail::codec_for(format, &codec);
  std::vector<float> device(kFrames * 2, 0.25F);
  std::vector<unsigned char> client(kFrames * format.mBytesPerFrame);
  for (auto _ : state) {
    detail::encode_frames_rt(device.data(), 2, kFrames, format, codec, client.data());
    // Nobody reads the encoded bytes; without this the compiler could drop the conversion.
    benchmark::DoNotOptimize(client.data());
  }
  // Counts frames, so the reported rate is frames per second rather than buffers.
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK_CAPTURE(BM_EncodeStereo, f32, stereo(kAudioFormatFlagsNativeFloatPacked, 32));
BENCHMARK_CAPTURE(BM_EncodeStereo, i16, stereo(kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 16));

void BM_DecodeStereo(benchmark::State& state, AudioStreamBasicDescription format) {
  detail::SampleCodec codec;
  detail::codec_for(format, &codec);
  std::vector<unsigned char> client(kFrames * format.mBytesPerFrame, 0x11);
  std::vector<float> device(kFrames * 2);
  for (auto _ : state) {
    detail::decode_frames_add_rt(client.data(), format, codec, kFrames, device.data(), 2);
    benchmark::DoNotOptimize(device.data());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK_CAPTURE(BM_DecodeStereo, f32, stereo(kAudioFormatFlagsNativeFloatPacked, 32));
BENCHMARK_CAPTURE(BM_DecodeStereo, i16, stereo(kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 16));

// Leaves the buffers alone and reports success, so the measured cycle holds no cost of making
// sound.
OSStatus silence(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32, AudioBufferList*) {
  return noErr;
}

void BM_RenderCycle(benchmark::State& state) {
  HostClock::instance().use_stepped();
  sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "Out", .output_channels = 2, .buffer_frames = kFrames});
  auto system = sim::install_simulated_system(config);
  const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioUnit unit = nullptr;
  AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &description), &unit);
  AudioUnitInitialize(unit);
  const AudioDeviceID device = system->device("Out")->id();
  AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device, 4);
  const AudioStreamBasicDescription format = stereo(kAudioFormatFlagsNativeFloatPacked, 32);
  // 40 is the size of an AudioStreamBasicDescription, which the types header asserts; the 4 passed
  // with the device above is that of an AudioDeviceID.
  AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format, 40);
  const AURenderCallbackStruct callback{silence, nullptr};
  AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                       sizeof callback);
  AudioOutputUnitStart(unit);
  // 512 frames at 48 kHz take 10,666,666.7 ns, rounded up so that a step does not fall short of
  // the next cycle's due time at that rate.
  const auto period = std::chrono::nanoseconds(10'666'667);
  for (auto _ : state) HostClock::instance().advance(period);
  AudioOutputUnitStop(unit);
  AudioComponentInstanceDispose(unit);
  // Items are whole cycles here, not frames as in the conversion benchmarks.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderCycle);

}  // namespace
}  // namespace orvena::coreaudio
