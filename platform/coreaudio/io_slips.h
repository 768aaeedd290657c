// What a device's I/O lost or made up (kAudioDevicePropertyIOSlips), counted
// on the threads that move its audio and read from any thread.
//
//   IoSlipCounter slips;
//   slips.glitch_rt(hole_frames, 0);     // the server left a hole: silence in its place
//   AudioDeviceIOSlips now = slips.snapshot();
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/coreaudio/core_audio_types.h"

namespace orvena::coreaudio {

class IoSlipCounter {
 public:
  // One glitch and what it cost, as far as known when it happens.
  void glitch_rt(std::uint64_t inserted_frames, std::uint64_t lost_frames) noexcept {
    glitches_.fetch_add(1, std::memory_order_relaxed);
    add_frames_rt(inserted_frames, lost_frames);
  }
  // What a glitch counted earlier turned out to cost.
  void add_frames_rt(std::uint64_t inserted_frames, std::uint64_t lost_frames) noexcept {
    inserted_frames_.fetch_add(inserted_frames, std::memory_order_relaxed);
    lost_frames_.fetch_add(lost_frames, std::memory_order_relaxed);
  }
  // Relaxed: independent statistics, read by whoever reports them.
  AudioDeviceIOSlips snapshot() const noexcept {
    return {glitches_.load(std::memory_order_relaxed), inserted_frames_.load(std::memory_order_relaxed),
            lost_frames_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<std::uint64_t> glitches_{0};
  std::atomic<std::uint64_t> inserted_frames_{0};
  std::atomic<std::uint64_t> lost_frames_{0};
};

}  // namespace orvena::coreaudio

// Beside the platform's struct, so that any code finds them.
inline AudioDeviceIOSlips operator+(const AudioDeviceIOSlips& a, const AudioDeviceIOSlips& b) {
  return {a.mGlitches + b.mGlitches, a.mInsertedFrames + b.mInsertedFrames, a.mLostFrames + b.mLostFrames};
}

inline AudioDeviceIOSlips operator-(const AudioDeviceIOSlips& a, const AudioDeviceIOSlips& b) {
  return {a.mGlitches - b.mGlitches, a.mInsertedFrames - b.mInsertedFrames, a.mLostFrames - b.mLostFrames};
}

inline bool operator==(const AudioDeviceIOSlips& a, const AudioDeviceIOSlips& b) {
  return a.mGlitches == b.mGlitches && a.mInsertedFrames == b.mInsertedFrames && a.mLostFrames == b.mLostFrames;
}

