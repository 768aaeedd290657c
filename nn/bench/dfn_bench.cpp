// The noise suppressor's three networks: preparing them (load → plan) and
// one pulsed step of all three, on the calling thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "nn/model.h"

namespace orvena::nn {
namespace {

// The models folder the build was configured with, unless ORVENA_MODELS_DIR
// names another; a missing file stops the benchmark with its path.
std::vector<std::uint8_t> read(const std::string& file) {
  const char* dir = std::getenv("ORVENA_MODELS_DIR");
  const std::string path = std::string(dir ? dir : ORVENA_DEFAULT_MODELS_DIR) + "/DeepFilterNet3_onnx/" + file;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

// The two lists run in parallel: shapes[i] belongs to inputs[i], and prepare() sets shapes by
// position before it selects inputs by name. A new or reordered input has to change both lists
// alike.
struct Network {
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> inputs;
  std::vector<Shape> shapes;
  std::vector<std::string> outputs;
};

std::vector<Network> networks() {
  // This symbolic dimension fills the time axis of every shape, which is axis 1 for emb and axis 2
  // for the others. prepare() pulses by an equal dimension, so change the two together.
  const Dim s = Dim::affine(1, 0);
  return {{read("enc.onnx"), {"feat_erb", "feat_spec"}, {{1, 1, s, 32}, {1, 2, s, 96}},
           {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}},
          {read("erb_dec.onnx"), {"emb", "e3", "e2", "e1", "e0"},
           {{1, s, 512}, {1, 64, s, 8}, {1, 64, s, 8}, {1, 64, s, 16}, {1, 64, s, 32}}, {"m"}},
          {read("df_dec.onnx"), {"emb", "c0"}, {{1, s, 512}, {1, 64, s, 96}}, {"coefs"}}};
}

Plan prepare(const Network& n) {
  auto model = Model::load_bytes(n.bytes);
  model->symbol("S");
  for (std::size_t i = 0; i < n.shapes.size(); ++i) (void)model->set_input_fact(i, n.shapes[i]);
  (void)model->select_inputs(n.inputs);
  (void)model->select_outputs(n.outputs);
  auto typed = model->analyse();
  // Pulsing turns the whole-sequence graph into one that takes a hop at a time; optimising comes
  // after it, so it works on the pulsed graph.
  auto pulsed = typed->pulse(Dim::affine(1, 0));
  (void)pulsed->optimise();
  return std::move(*pulsed->plan());
}

void BM_PrepareThreeNetworks(benchmark::State& state) {
  // The files are read once, before the loop, so disk time stays out of the figure while parsing
  // the bytes counts.
  const auto nets = networks();
  for (auto _ : state) {
    for (const Network& n : nets) benchmark::DoNotOptimize(prepare(n));
  }
}
BENCHMARK(BM_PrepareThreeNetworks)->Unit(benchmark::kMillisecond);

void BM_StepThreeNetworks(benchmark::State& state) {
  const auto nets = networks();
  std::vector<Plan> plans;
  std::vector<RunState> states;
  for (const Network& n : nets) {
    plans.push_back(prepare(n));
    states.push_back(plans.back().make_state());
  }
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  for (RunState& s : states) {
    // The state's offset in the vector finds its plan, since both vectors were filled in the same
    // order.
    for (std::size_t i = 0; i < plans[&s - states.data()].input_count(); ++i) {
      for (float& v : s.input(i).values) v = normal(rng);
    }
  }
  // Inputs are filled once and not chained from one network to the next, so only the steps are
  // timed, without copying.
  for (auto _ : state) {
    for (RunState& s : states) s.run_step_rt();
    benchmark::DoNotOptimize(states[2].output(0).values.data());
  }
}
BENCHMARK(BM_StepThreeNetworks)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvena::nn
