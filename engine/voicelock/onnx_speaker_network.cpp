// The speaker network on the project's ONNX runtime, and Embedder::load.
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "common/log.h"
#include "engine/voicelock/embedder.h"
#include "engine/voicelock/fbank.h"
#include "nn/model.h"

namespace orvena::voicelock {
namespace {

// One execution plan per frame count, each with its own run state, built on
// first use and kept: Voice Lock's fixed 1.5 s windows keep one entry.
class OnnxSpeakerNetwork final : public SpeakerNetwork {
 public:
  explicit OnnxSpeakerNetwork(nn::Model model) : model_(std::move(model)) {}

  // Plans are looked up by frame count. A failed prepare() stores nothing, so the next call with
  // that count tries again, while a success stays in the map for the object's lifetime.
  Expected<std::vector<float>> run(std::uint32_t frames, std::span<const float> features) override {
    auto found = plans_.find(frames);
    if (found == plans_.end()) {
      auto prepared = prepare(frames);
      if (!prepared) return std::move(prepared).error();
      found = plans_.emplace(frames, std::move(*prepared)).first;
    }
    Prepared& prepared = found->second;
    nn::MutableTensorView input = prepared.state.input(0);
    // std::copy below does no bounds check of its own, so a size mismatch has to return here
    // before anything is written to the input.
    if (input.values.size() != features.size()) {
      return Error("speaker model input holds " + std::to_string(input.values.size()) + " values, not " +
                   std::to_string(features.size()));
    }
    std::copy(features.begin(), features.end(), input.values.begin());
    prepared.state.run_step_rt();
    const nn::TensorView output = prepared.state.output(0);
    // The values are copied out because the next run with this frame count reuses the same run
    // state.
    return std::vector<float>(output.values.begin(), output.values.end());
  }

  size_t plan_count() const override { return plans_.size(); }

 private:
  struct Prepared {
    // Declared before the state, so the state made from this plan is destroyed first.
    nn::Plan plan;
    nn::RunState state;
  };

  Expected<Prepared> prepare(std::uint32_t frames) const {
    // The frame count is fixed on a copy, which leaves model_ open for other counts.
    nn::Model model = model_;
    if (auto fixed = model.set_input_fact(0, {1, static_cast<std::int64_t>(frames), static_cast<std::int64_t>(kMelBands)});
        !fixed) {
      return std::move(fixed).error();
    }
    auto typed = model.analyse();
    if (!typed) return std::move(typed).error();
    if (typed->input_count() != 1) {
      return Error("speaker model takes " + std::to_string(typed->input_count()) + " inputs, not 1");
    }
    if (typed->output_count() < 1) return Error("speaker model has no output");
    if (auto optimised = typed->optimise(); !optimised) return std::move(optimised).error();
    auto plan = typed->plan();
    if (!plan) return std::move(plan).error();
    // The state has to be made before the plan is moved from in the return below.
    nn::RunState state = plan->make_state();
    return Prepared{std::move(*plan), std::move(state)};
  }

  const nn::Model model_;
  std::map<std::uint32_t, Prepared> plans_;
};

}  // namespace

// Only reading the file can fail here. The input and output counts are checked in prepare(), so a
// model of the wrong form loads and then reports its error from the first run().
Expected<Embedder> Embedder::load(const std::filesystem::path& path) {
  auto model = nn::Model::load_file(path.string());
  if (!model) return Error("Cannot load speaker model at " + path.string(), std::move(model).error());
  ORVENA_INFO("orvena_engine::voicelock::embedder", "Voice Lock speaker model loaded",
              log::field("model", path.string()));
  return Embedder(std::make_unique<OnnxSpeakerNetwork>(std::move(*model)));
}

}  // namespace orvena::voicelock
