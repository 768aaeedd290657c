// The plug-in's process-wide state and fixed object tree. Everything lives in
// statics: the audio server loads the plug-in once per process and nothing is
// created or destroyed at run time.
//
// Threads: gStateMutex guards the control state (rate, pending rate, ticks per
// frame, time-stamp count and anchor, run counters, seed, reference count and
// the zeroing of the ring at a timeline start). The I/O path takes no lock: the
// ring cells are atomics and gLastWriteEnd is the one hand-over between the
// output device's writer and the input device's reader.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>

#include "platform/audioserverplugin/audio_server_plugin.h"

namespace orvena::driver {

// Object tree.
inline constexpr AudioObjectID kPlugInObject = kAudioObjectPlugInObject;  // 1
inline constexpr AudioObjectID kMicrophoneDevice = 2;
inline constexpr AudioObjectID kMicrophoneStream = 3;
inline constexpr AudioObjectID kOutputStream = 4;
inline constexpr AudioObjectID kOutputDevice = 5;

inline constexpr UInt32 kClockDomain = four_char_code("ORVN");

// One frame is two interleaved f32 samples (left, right).
inline constexpr UInt32 kChannels = 2;
inline constexpr UInt32 kBytesPerFrame = kChannels * sizeof(Float32);
// The ring holds exactly one zero-time-stamp period, a power of two so that
// the index is a mask.
inline constexpr UInt32 kRingFrames = 16384;
inline constexpr UInt64 kRingMask = kRingFrames - 1;
inline constexpr UInt32 kZeroTimeStampPeriod = kRingFrames;

inline constexpr std::array<Float64, 2> kSampleRates = {44100.0, 48000.0};

inline bool is_device(AudioObjectID object) { return object == kMicrophoneDevice || object == kOutputDevice; }
inline bool is_stream(AudioObjectID object) { return object == kMicrophoneStream || object == kOutputStream; }

// The stream format at `sample_rate`: 2-channel packed native f32.
AudioStreamBasicDescription stream_format(Float64 sample_rate);

extern AudioServerPlugInDriverInterface gInterface;
extern AudioServerPlugInDriverInterface* gInterfacePtr;
inline AudioServerPlugInDriverRef driver_reference() { return &gInterfacePtr; }
inline bool is_our_driver(const void* driver) { return driver == &gInterfacePtr; }

extern pthread_mutex_t gStateMutex;
extern UInt32 gRefCount;
extern AudioServerPlugInHostRef gHost;
extern Float64 gSampleRate;
extern Float64 gPendingSampleRate;
extern Float64 gHostTicksPerFrame;
extern UInt64 gClockSeed;
extern UInt64 gTimestampCount;
extern UInt64 gAnchorHostTime;
extern UInt64 gIORunningMic;
extern UInt64 gIORunningOut;
// Published by the writer with release after its frames are in the ring; the
// reader loads it once per call with acquire, so every frame below it is visible.
extern std::atomic<Float64> gLastWriteEnd;
// Written and read concurrently where the writer overwrites the oldest frames
// of the reader's window; relaxed cells make each sample old or new, never torn.
extern std::array<std::atomic<Float32>, kRingFrames * kChannels> gRing;

// Holds gStateMutex for a scope. Never nested, never held across a call into
// the host or the dispatch library.
class StateLock {
 public:
  StateLock() noexcept { pthread_mutex_lock(&gStateMutex); }
  ~StateLock() { pthread_mutex_unlock(&gStateMutex); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
};

// Host ticks per frame at `sample_rate`, from the host clock's timebase.
Float64 host_ticks_per_frame(Float64 sample_rate);

// Starts a new timeline: count 0 at the current host time, an empty ring.
// Caller holds gStateMutex.
void restart_timeline_locked() noexcept;

}  // namespace orvena::driver
