// Test support: speaker networks whose output the test decides, to steer the
// Voice Lock worker and the enrolment without a model file.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "common/error.h"
#include "engine/voicelock/embedder.h"

namespace orvena::voicelock::testing {

// Shared between the test and the network that the embedder owns.
struct Script {
  // Similarities to hand out in turn against the print {1, 0}: each run
  // returns {s, √(1 − s²)}. When empty, runs return {1, 0}.
  std::deque<float> similarities;
  // Runs that fail instead (counted from 0).
  std::set<int> failing_runs;
  // Called inside run(), under the Voice Lock's lock.
  std::function<void()> during_run;
  std::atomic<int> runs{0};
  std::vector<std::uint32_t> frame_counts;
};

class ScriptedNetwork final : public SpeakerNetwork {
 public:
  explicit ScriptedNetwork(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Expected<std::vector<float>> run(std::uint32_t frames, std::span<const float>) override {
    const int run = script_->runs++;
    script_->frame_counts.push_back(frames);
    if (script_->during_run) script_->during_run();
    if (script_->failing_runs.count(run)) return Error("scripted failure");
    float s = 1.0f;
    if (!script_->similarities.empty()) {
      s = script_->similarities.front();
      script_->similarities.pop_front();
    }
    return std::vector<float>{s, std::sqrt(std::max(0.0f, 1.0f - s * s))};
  }
  size_t plan_count() const override { return 0; }

 private:
  std::shared_ptr<Script> script_;
};

inline Embedder scripted_embedder(std::shared_ptr<Script> script) {
  return Embedder(std::make_unique<ScriptedNetwork>(std::move(script)));
}

}  // namespace orvena::voicelock::testing
