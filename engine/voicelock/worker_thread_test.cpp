// The worker on its own thread next to a pipeline thread that runs the gate.
#include <chrono>
#include <cmath>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/realtime.h"
#include "common/testing/alloc_counter.h"
#include "engine/voicelock/testing/scripted_network.h"
#include "engine/voicelock/voice_lock.h"
#include "engine/voicelock/worker.h"

namespace orvena::voicelock {
namespace {

using testing::Script;

// A door the network waits at until the test opens it.
class Door {
 public:
  void wait_open() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_reached() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

struct Engine {
  Engine() {
    voice_lock->install_embedder(testing::scripted_embedder(script));
    voice_lock->set_voiceprint(Voiceprint{2, {1.0f, 0.0f}, 1, {}, {}});
  }
  // A failed assertion must not leave the worker looping forever.
  ~Engine() { running->store(false); }
  Status start() {
    auto ring = make_spsc_ring<TapFrame>(kTapRingFrames);
    running->store(true);
    auto thread = VoiceLock::spawn_worker(voice_lock, std::move(ring.consumer), running);
    if (!thread) return std::move(thread).error();
    worker = std::move(*thread);
    voice_lock->gate_cell()->store_state(GateState::Unknown);
    gate.emplace(std::move(ring.producer), voice_lock->enabled_cell(), voice_lock->gate_cell());
    return {};
  }
  void stop() {
    running->store(false);
    ASSERT_TRUE(worker.join());
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<VoiceLock> voice_lock = VoiceLock::create();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  Thread worker;
  std::optional<RtGate> gate;
};

std::array<float, kFrameSamples> speech_frame() {
  std::array<float, kFrameSamples> frame;
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  return frame;
}

TEST(VoiceLockWorkerThread, PipelineNeverWaitsForASlowWorker) {
  Engine engine;
  Door door;
  engine.script->during_run = [&] { door.wait_open(); };
  engine.voice_lock->set_enabled(true);
  ASSERT_TRUE(engine.start());

  // Fill the first window, then keep the worker stuck inside the network.
  for (int i = 0; i < 150; ++i) {
    auto frame = speech_frame();
    engine.gate->process(frame);
  }
  door.wait_reached();
  const auto allocations = orvena::testing::realtime_allocation_count();
  {
    RealtimeScope realtime;
    for (int i = 0; i < 1000; ++i) {  // ten seconds of audio against a full ring
      auto frame = speech_frame();
      engine.gate->process(frame);
    }
  }
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), allocations);
  door.open();
  engine.stop();
}

TEST(VoiceLockWorkerThread, ForeignSpeakerIsDuckedEndToEnd) {
  Engine engine;
  engine.script->similarities = {0.1f, 0.1f};
  engine.voice_lock->set_enabled(true);
  ASSERT_TRUE(engine.start());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (engine.voice_lock->gate_cell()->load_state() != GateState::Foreign &&
         std::chrono::steady_clock::now() < deadline) {
    // Ten times real time: a steady tone stops counting as speech after some
    // 2800 frames, so the worker must see the windows before that.
    auto frame = speech_frame();
    engine.gate->process(frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(engine.voice_lock->gate_cell()->load_state(), GateState::Foreign);
  for (int i = 0; i < 50; ++i) {
    auto frame = speech_frame();
    engine.gate->process(frame);
  }
  EXPECT_NEAR(engine.gate->gain(), 0.125f, 0.05f);
  engine.voice_lock->set_enabled(false);
  for (int i = 0; i < 10; ++i) {
    auto frame = speech_frame();
    engine.gate->process(frame);
  }
  EXPECT_EQ(engine.gate->gain(), 1.0f);
  engine.stop();
}

TEST(VoiceLockWorkerThread, StopsWhenTheEngineStops) {
  log::ScopedCapture capture;
  Engine engine;
  ASSERT_TRUE(engine.start());
  engine.stop();
  EXPECT_TRUE(capture.sink().contains(log::Level::Info, "Voice Lock worker stopped"));
  EXPECT_EQ(engine.voice_lock.use_count(), 1);  // the worker let go of its reference
}

TEST(VoiceLockWorkerThread, SpawnFailureComesBack) {
  Engine engine;
  orvena::testing::fail_next_spawns(1);
  EXPECT_FALSE(engine.start());
  EXPECT_EQ(engine.voice_lock.use_count(), 1);
}

}  // namespace
}  // namespace orvena::voicelock
