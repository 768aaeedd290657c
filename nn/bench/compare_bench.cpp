// Our runtime against a reference ONNX runtime, side by side in one run:
// the noise suppressor's three networks (our pulsed step per hop, our
// fixed-shape whole-sequence plan per frame, the reference's whole sequence
// per frame) and the ResNet34-shaped speaker network [1, 148, 80]. Also the
// memory floor of a pulsed hop, which reads every weight once: the time to
// stream as many bytes as the three model files hold, measured in the same
// rounds (more than the second-level cache, so they come from beyond it, as
// the weights do from one hop to the next).
//
//   taskset -c 3 build/bench/nn_compare_bench --reference /path/to/node_modules/onnxruntime-node
//            [--rounds 15] [--frames 300] [--only dfn|resnet|layers] [--clock wall|cpu]
//
// `layers` times the speaker network's 3 × 3 convolutions one shape at a
// time, per layer inside a stack (see compare_layers), ours against the
// reference: where the whole network's gap comes from.
//
// The reference runs in a Node process (nn/bench/reference/serve.js) fed the
// same inputs; it inherits this process's CPU affinity, so pinning the bench
// pins both. Ours and the reference alternate in rounds, so that the load of
// a shared machine falls on both alike. Without --reference only our own
// figures are printed. Reports the median and 99th percentile of each
// series and the ratios of the medians. With --clock cpu every time is the
// processor time of the thread (ours) or process (the reference), which
// leaves out what a loaded machine gives to others: long runs (a whole
// sequence) are otherwise charged for it more often than short steps.
#include <immintrin.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nn/model.h"
#include "nn/testing/onnx_builder.h"
#include "nn/testing/resnet34.h"

namespace orvena::nn {
namespace {

// Wall time, or the calling thread's processor time (--clock cpu).
bool g_cpu_clock = false;

double now_micros() {
  timespec t{};
  clock_gettime(g_cpu_clock ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
}

double micros_since(double start) { return now_micros() - start; }

struct Stats {
  double median = 0, p99 = 0;
};

Stats stats_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const auto rank = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {rank(0.5), rank(0.99)};
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

std::string models_dir() {
  const char* dir = std::getenv("ORVENA_MODELS_DIR");
  return std::string(dir ? dir : ORVENA_DEFAULT_MODELS_DIR) + "/DeepFilterNet3_onnx/";
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, const void* data, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  if (!out) fail("cannot write " + path.string());
}

// One network input: its shape with the time axis at `time_axis` (-1: none)
// and the whole sequence's values.
struct SequenceInput {
  std::string name;
  std::vector<std::int64_t> dims;  // with the time axis at its full length
  int time_axis = -1;
  std::vector<float> values;
};

struct Network {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::vector<SequenceInput> inputs;
  std::vector<std::string> outputs;
};

Shape shape_with(const SequenceInput& in, Dim time) {
  Shape s;
  for (std::size_t i = 0; i < in.dims.size(); ++i) s.push_back(static_cast<int>(i) == in.time_axis ? time : Dim(in.dims[i]));
  return s;
}

Plan plan_of(const Network& n, bool pulsed, Dim time) {
  auto model = Model::load_bytes(n.bytes);
  if (!model) fail(n.name + ": " + model.error().chain());
  if (pulsed) model->symbol("S");
  for (std::size_t i = 0; i < n.inputs.size(); ++i) {
    if (!model->set_input_fact(i, shape_with(n.inputs[i], time))) fail(n.name + ": input fact refused");
  }
  std::vector<std::string> names;
  for (const auto& in : n.inputs) names.push_back(in.name);
  if (!model->select_inputs(names)) fail(n.name + ": input selection refused");
  if (!n.outputs.empty() && !model->select_outputs(n.outputs)) fail(n.name + ": output selection refused");
  auto typed = model->analyse();
  if (!typed) fail(n.name + ": " + typed.error().chain());
  if (pulsed) {
    auto p = typed->pulse(time);
    if (!p) fail(n.name + ": " + p.error().chain());
    typed = std::move(p);
  }
  if (!typed->optimise()) fail(n.name + ": optimise failed");
  auto plan = typed->plan();
  if (!plan) fail(n.name + ": " + plan.error().chain());
  return std::move(*plan);
}

// Copies frame t of a sequence input into a one-frame input.
void copy_frame(const SequenceInput& in, std::int64_t t, std::span<float> frame) {
  std::int64_t outer = 1, inner = 1;
  for (int i = 0; i < in.time_axis; ++i) outer *= in.dims[i];
  for (std::size_t i = static_cast<std::size_t>(in.time_axis) + 1; i < in.dims.size(); ++i) inner *= in.dims[i];
  const std::int64_t frames = in.dims[in.time_axis];
  for (std::int64_t o = 0; o < outer; ++o) {
    std::copy_n(in.values.begin() + (o * frames + t) * inner, inner, frame.begin() + o * inner);
  }
}

std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

SequenceInput sequence_input(std::string name, std::vector<std::int64_t> dims, int time_axis, unsigned seed) {
  std::size_t n = 1;
  for (auto d : dims) n *= static_cast<std::size_t>(d);
  return {std::move(name), std::move(dims), time_axis, random_values(n, seed)};
}

std::vector<Network> dfn_networks(std::int64_t t) {
  const std::string dir = models_dir();
  return {{"enc",
           read_file(dir + "enc.onnx"),
           {sequence_input("feat_erb", {1, 1, t, 32}, 2, 1), sequence_input("feat_spec", {1, 2, t, 96}, 2, 2)},
           {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}},
          {"erb_dec",
           read_file(dir + "erb_dec.onnx"),
           {sequence_input("emb", {1, t, 512}, 1, 3), sequence_input("e3", {1, 64, t, 8}, 2, 4),
            sequence_input("e2", {1, 64, t, 8}, 2, 5), sequence_input("e1", {1, 64, t, 16}, 2, 6),
            sequence_input("e0", {1, 64, t, 32}, 2, 7)},
           {"m"}},
          {"df_dec",
           read_file(dir + "df_dec.onnx"),
           {sequence_input("emb", {1, t, 512}, 1, 8), sequence_input("c0", {1, 64, t, 96}, 2, 9)},
           {"coefs"}}};
}

// The reference runtime in a child process, spoken to over two pipes.
class Reference {
 public:
  Reference(const std::string& ort_dir, const std::filesystem::path& config) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) fail("pipe failed");
    const std::string script = std::string(ORVENA_REFERENCE_SCRIPT);
    pid_ = fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      execlp("node", "node", script.c_str(), ort_dir.c_str(), config.c_str(), static_cast<char*>(nullptr));
      std::perror("node");
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    if (read_line() != "ready") fail("the reference did not start");
  }
  ~Reference() {
    std::fclose(in_);
    std::fclose(out_);
    waitpid(pid_, nullptr, 0);
  }

  std::vector<double> run(const std::string& name, int count) {
    std::fprintf(in_, "run %s %d %s\n", name.c_str(), count, g_cpu_clock ? "cpu" : "wall");
    std::fflush(in_);
    std::istringstream line(read_line());
    std::string word;
    line >> word;
    if (word != "times") fail("the reference answered: " + word);
    std::vector<double> times;
    for (double t; line >> t;) times.push_back(t);
    return times;
  }

 private:
  std::string read_line() {
    std::string line;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

struct Series {
  std::string label;
  std::vector<double> values;
};

void print(const std::vector<Series>& all) {
  for (const Series& s : all) {
    const Stats st = stats_of(s.values);
    std::printf("  %-44s median %10.1f µs   p99 %10.1f µs   (n=%zu)\n", s.label.c_str(), st.median, st.p99, s.values.size());
  }
}

void ratio(const std::string& label, const std::vector<double>& a, const std::vector<double>& b) {
  std::printf("  %-44s %.2f× (p99 %.2f×)\n", label.c_str(), stats_of(a).median / stats_of(b).median,
              stats_of(a).p99 / stats_of(b).p99);
}

struct Options {
  std::string reference;
  int rounds = 15;
  std::int64_t frames = 300;
  std::string only;
};

// Reads `values` once with four vector loads a step (a sum the compiler
// cannot drop), in µs: as fast as the core can take them in.
__attribute__((target("avx2"))) double stream_once(const std::vector<float>& values) {
  const double start = now_micros();
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  const float* p = values.data();
  for (std::size_t i = 0; i + 32 <= values.size(); i += 32) {
    s0 = _mm256_add_ps(s0, _mm256_loadu_ps(p + i));
    s1 = _mm256_add_ps(s1, _mm256_loadu_ps(p + i + 8));
    s2 = _mm256_add_ps(s2, _mm256_loadu_ps(p + i + 16));
    s3 = _mm256_add_ps(s3, _mm256_loadu_ps(p + i + 24));
  }
  const double us = micros_since(start);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  volatile float sink = lanes[0];
  (void)sink;
  return us;
}

void compare_dfn(const Options& o, const std::filesystem::path& dir) {
  const auto nets = dfn_networks(o.frames);
  std::size_t weight_bytes = 0;
  for (const Network& n : nets) weight_bytes += n.bytes.size();
  const std::vector<float> stream(weight_bytes / sizeof(float), 1.0f);
  Series floor{"memory floor: models' bytes read once", {}};
  std::vector<Plan> pulsed, whole;
  for (const Network& n : nets) {
    pulsed.push_back(plan_of(n, true, Dim::affine(1, 0)));
    whole.push_back(plan_of(n, false, Dim(o.frames)));
  }
  std::unique_ptr<Reference> reference;
  if (!o.reference.empty()) {
    std::ostringstream config;
    config << "[";
    for (std::size_t i = 0; i < nets.size(); ++i) {
      const Network& n = nets[i];
      write_file(dir / (n.name + ".onnx"), n.bytes.data(), n.bytes.size());
      config << (i ? "," : "") << "{\"name\":\"" << n.name << "\",\"model\":\"" << (dir / (n.name + ".onnx")).string()
             << "\",\"outputs\":[";
      for (std::size_t k = 0; k < n.outputs.size(); ++k) config << (k ? "," : "") << "\"" << n.outputs[k] << "\"";
      config << "],\"inputs\":[";
      for (std::size_t k = 0; k < n.inputs.size(); ++k) {
        const SequenceInput& in = n.inputs[k];
        const auto file = dir / (n.name + "." + in.name + ".f32");
        write_file(file, in.values.data(), in.values.size() * sizeof(float));
        config << (k ? "," : "") << "{\"name\":\"" << in.name << "\",\"file\":\"" << file.string() << "\",\"dims\":[";
        for (std::size_t d = 0; d < in.dims.size(); ++d) config << (d ? "," : "") << in.dims[d];
        config << "]}";
      }
      config << "]}";
    }
    config << "]";
    const std::string text = config.str();
    write_file(dir / "dfn.json", text.data(), text.size());
    reference = std::make_unique<Reference>(o.reference, dir / "dfn.json");
  }

  std::vector<RunState> step_states, whole_states;
  for (std::size_t i = 0; i < nets.size(); ++i) {
    step_states.push_back(pulsed[i].make_state());
    // As the noise suppressor runs them: each network's last convolutions
    // fetch the weights the next one reads first.
    step_states.back().prefetch_for(pulsed[(i + 1) % nets.size()]);
    whole_states.push_back(whole[i].make_state());
    for (std::size_t k = 0; k < nets[i].inputs.size(); ++k) {
      const auto& v = nets[i].inputs[k].values;
      std::copy(v.begin(), v.end(), whole_states[i].input(k).values.begin());
    }
  }
  const double frames = static_cast<double>(o.frames);
  std::vector<Series> step(3), seq(3), ref(3);
  Series hop{"ours, pulsed hop (three networks)", {}}, seq_sum{"ours, whole sequence per frame (sum)", {}},
      ref_sum{"reference, whole sequence per frame (sum)", {}};
  for (std::size_t i = 0; i < nets.size(); ++i) {
    step[i].label = "ours, pulsed step: " + nets[i].name;
    seq[i].label = "ours, whole sequence per frame: " + nets[i].name;
    ref[i].label = "reference, whole sequence per frame: " + nets[i].name;
  }
  for (int round = 0; round < o.rounds; ++round) {
    for (int i = 0; i < 20; ++i) floor.values.push_back(stream_once(stream));
    // Ours, pulsed: one sequence of steps, each network timed apart.
    for (std::int64_t t = 0; t < o.frames; ++t) {
      double sum = 0;
      for (std::size_t i = 0; i < nets.size(); ++i) {
        for (std::size_t k = 0; k < nets[i].inputs.size(); ++k) copy_frame(nets[i].inputs[k], t, step_states[i].input(k).values);
        const double start = now_micros();
        step_states[i].run_step_rt();
        const double us = micros_since(start);
        step[i].values.push_back(us);
        sum += us;
      }
      hop.values.push_back(sum);
    }
    // Ours, whole sequence.
    double sum = 0;
    for (std::size_t i = 0; i < nets.size(); ++i) {
      const double start = now_micros();
      whole_states[i].run_step_rt();
      const double us = micros_since(start) / frames;
      seq[i].values.push_back(us);
      sum += us;
    }
    seq_sum.values.push_back(sum);
    // The reference, whole sequence.
    if (reference) {
      double total = 0;
      for (std::size_t i = 0; i < nets.size(); ++i) {
        const double us = reference->run(nets[i].name, 1).at(0) / frames;
        ref[i].values.push_back(us);
        total += us;
      }
      ref_sum.values.push_back(total);
    }
  }
  std::printf("Noise suppressor networks, %lld frames, %d rounds\n", static_cast<long long>(o.frames), o.rounds);
  print(step);
  print({hop});
  print({floor});
  std::printf("  (%.2f MB at %.1f GB/s)\n", static_cast<double>(weight_bytes) / 1e6,
              static_cast<double>(weight_bytes) / 1e3 / stats_of(floor.values).median);
  print(seq);
  print({seq_sum});
  if (reference) {
    print(ref);
    print({ref_sum});
    for (std::size_t i = 0; i < nets.size(); ++i) ratio("pulsed / reference: " + nets[i].name, step[i].values, ref[i].values);
    ratio("pulsed hop / reference per frame", hop.values, ref_sum.values);
    ratio("memory floor / reference per frame", floor.values, ref_sum.values);
    ratio("whole sequence / reference per frame", seq_sum.values, ref_sum.values);
  }
  ratio("pulsed hop / memory floor", hop.values, floor.values);
  for (std::size_t i = 0; i < nets.size(); ++i) ratio("whole sequence / pulsed: " + nets[i].name, seq[i].values, step[i].values);
  ratio("whole sequence / pulsed hop", seq_sum.values, hop.values);
}

void compare_resnet(const Options& o, const std::filesystem::path& dir) {
  Network n{"resnet34", testing::build_resnet34_speaker_model(5), {sequence_input("feats", {1, 148, 80}, -1, 11)}, {}};
  const Plan plan = plan_of(n, false, Dim(148));
  RunState state = plan.make_state();
  std::copy(n.inputs[0].values.begin(), n.inputs[0].values.end(), state.input(0).values.begin());
  std::unique_ptr<Reference> reference;
  if (!o.reference.empty()) {
    write_file(dir / "resnet34.onnx", n.bytes.data(), n.bytes.size());
    write_file(dir / "feats.f32", n.inputs[0].values.data(), n.inputs[0].values.size() * sizeof(float));
    const std::string config = "[{\"name\":\"resnet34\",\"model\":\"" + (dir / "resnet34.onnx").string() +
                               "\",\"outputs\":[],\"inputs\":[{\"name\":\"feats\",\"file\":\"" +
                               (dir / "feats.f32").string() + "\",\"dims\":[1,148,80]}]}]";
    write_file(dir / "resnet.json", config.data(), config.size());
    reference = std::make_unique<Reference>(o.reference, dir / "resnet.json");
  }
  Series ours{"ours, one embedding [1, 148, 80]", {}}, ref{"reference, one embedding [1, 148, 80]", {}};
  for (int round = 0; round < o.rounds; ++round) {
    for (int i = 0; i < 3; ++i) {
      const double start = now_micros();
      state.run_step_rt();
      ours.values.push_back(micros_since(start));
    }
    if (reference) {
      for (double t : reference->run("resnet34", 3)) ref.values.push_back(t);
    }
  }
  std::printf("Speaker network, %d rounds of 3\n", o.rounds);
  print({ours});
  if (reference) {
    print({ref});
    ratio("ours / reference", ours.values, ref.values);
  }
}

// The speaker network's 3 × 3 convolutions with unit strides (padding 1,
// bias, ReLU), as a stack of `depth` of them: the difference between a stack
// of five and of one, over four, is what one layer costs inside a network,
// without what a runtime does once at a model's input and output (the
// reference changes the layout of its tensors there).
struct LayerShape {
  std::int64_t channels, height, width;
};

std::vector<std::uint8_t> conv_stack_model(const LayerShape& l, int depth) {
  testing::OnnxBuilder b(13);
  const auto c = std::to_string(l.channels);
  b.input("x", {"1", c, std::to_string(l.height), std::to_string(l.width)});
  std::string x = "x";
  for (int d = 0; d < depth; ++d) {
    const auto id = std::to_string(d);
    const auto w = b.constant("w" + id, {l.channels, l.channels, 3, 3},
                              testing::random_values(static_cast<std::size_t>(l.channels * l.channels * 9), 1, 0.1f));
    const auto bias = b.constant("b" + id, {l.channels}, testing::random_values(static_cast<std::size_t>(l.channels), 2, 0.1f));
    x = b.node("Relu", {b.node("Conv", {x, w, bias},
                                {testing::OnnxBuilder::ints("kernel_shape", {3, 3}),
                                 testing::OnnxBuilder::ints("pads", {1, 1, 1, 1})})});
  }
  b.output(x);
  return b.bytes();
}

void compare_layers(const Options& o, const std::filesystem::path& dir) {
  const LayerShape shapes[] = {{32, 80, 148}, {64, 40, 74}, {128, 20, 37}, {256, 10, 19}};
  constexpr int kDepths[] = {1, 5};
  std::vector<Network> nets;
  std::vector<Plan> plans;
  std::vector<RunState> states;
  for (const LayerShape& l : shapes) {
    for (int depth : kDepths) {
      const std::string name = "conv" + std::to_string(l.channels) + "_" + std::to_string(l.height) + "x" +
                               std::to_string(l.width) + "_stack" + std::to_string(depth);
      nets.push_back({name, conv_stack_model(l, depth),
                      {sequence_input("x", {1, l.channels, l.height, l.width}, -1, 3)}, {}});
      plans.push_back(plan_of(nets.back(), false, Dim(1)));
      states.push_back(plans.back().make_state());
      const auto& v = nets.back().inputs[0].values;
      std::copy(v.begin(), v.end(), states.back().input(0).values.begin());
    }
  }
  std::unique_ptr<Reference> reference;
  if (!o.reference.empty()) {
    std::ostringstream config;
    config << "[";
    for (std::size_t i = 0; i < nets.size(); ++i) {
      const Network& n = nets[i];
      const auto model = dir / (n.name + ".onnx"), input = dir / (n.name + ".f32");
      write_file(model, n.bytes.data(), n.bytes.size());
      write_file(input, n.inputs[0].values.data(), n.inputs[0].values.size() * sizeof(float));
      config << (i ? "," : "") << "{\"name\":\"" << n.name << "\",\"model\":\"" << model.string()
             << "\",\"outputs\":[],\"inputs\":[{\"name\":\"x\",\"file\":\"" << input.string() << "\",\"dims\":[";
      for (std::size_t d = 0; d < n.inputs[0].dims.size(); ++d) config << (d ? "," : "") << n.inputs[0].dims[d];
      config << "]}]}";
    }
    config << "]";
    const std::string text = config.str();
    write_file(dir / "layers.json", text.data(), text.size());
    reference = std::make_unique<Reference>(o.reference, dir / "layers.json");
  }
  std::vector<Series> ours(nets.size()), ref(nets.size());
  for (int round = 0; round < o.rounds; ++round) {
    for (std::size_t i = 0; i < nets.size(); ++i) {
      for (int k = 0; k < 3; ++k) {
        const double start = now_micros();
        states[i].run_step_rt();
        ours[i].values.push_back(micros_since(start));
      }
      if (reference) {
        for (double t : reference->run(nets[i].name, 3)) ref[i].values.push_back(t);
      }
    }
  }
  std::printf("Speaker network's 3 × 3 convolutions, one layer inside a stack ((five − one) / 4), %d rounds of 3\n",
              o.rounds);
  for (std::size_t s = 0; s < std::size(shapes); ++s) {
    const LayerShape& l = shapes[s];
    const double macs = static_cast<double>(l.channels * l.channels * 9 * l.height * l.width);
    const auto layer = [&](const std::vector<Series>& series) {
      return (stats_of(series[2 * s + 1].values).median - stats_of(series[2 * s].values).median) / 4.0;
    };
    const double a = layer(ours);
    const std::string label = std::to_string(l.channels) + " channels, " + std::to_string(l.height) + " × " +
                              std::to_string(l.width);
    std::printf("  %-30s ours %8.1f µs (%5.1f MAC/ns)", label.c_str(), a, macs / a / 1e3);
    if (reference) {
      const double b = layer(ref);
      std::printf("   reference %8.1f µs (%5.1f MAC/ns)   %.2f×", b, macs / b / 1e3, a / b);
    }
    std::printf("\n");
  }
}

}  // namespace
}  // namespace orvena::nn

int main(int argc, char** argv) {
  orvena::nn::Options o;
  if (const char* env = std::getenv("ORVENA_REFERENCE_RUNTIME")) o.reference = env;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--reference") {
      o.reference = argv[i + 1];
    } else if (flag == "--rounds") {
      o.rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--frames") {
      o.frames = std::max(8, std::atoi(argv[i + 1]));
    } else if (flag == "--only") {
      o.only = argv[i + 1];
    } else if (flag == "--clock") {
      orvena::nn::g_cpu_clock = std::string(argv[i + 1]) == "cpu";
    } else {
      orvena::nn::fail("unknown flag " + flag);
    }
  }
  char pattern[] = "/tmp/nn_compare_XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) orvena::nn::fail("mkdtemp failed");
  const std::filesystem::path dir(made);
  if (o.only.empty() || o.only == "dfn") orvena::nn::compare_dfn(o, dir);
  if (o.only.empty() || o.only == "resnet") orvena::nn::compare_resnet(o, dir);
  if (o.only == "layers") orvena::nn::compare_layers(o, dir);
  std::fflush(stdout);
  std::filesystem::remove_all(dir);
  return 0;
}
