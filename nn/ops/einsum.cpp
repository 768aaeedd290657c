// Einsum with an explicit or implicit output and no ellipsis. The grouped
// linear layer "btgi,gih->btgh" with constant weights runs as one GEMV per
// group; other equations run a generic index loop.
#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/shape_util.h"
#include "nn/kernels/gemm.h"
#include "nn/kernels/packed_gemv.h"

namespace orvena::nn::detail {
namespace {

// One string per operand and one for the output, a letter per axis in axis order.
struct Equation {
  std::vector<std::string> inputs;
  std::string output;
};

// Takes the text by value because it strips the spaces in place. Letters of an explicit output
// aren't checked here; shape inference refuses those that are in no input.
Expected<Equation> parse(std::string text, std::size_t operand_count) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  if (text.find("...") != std::string::npos) return Error("ellipsis in Einsum is not supported");
  Equation eq;
  const auto arrow = text.find("->");
  // Without an arrow the position is npos, and substr then takes the whole text as the left side.
  const std::string lhs = text.substr(0, arrow);
  std::size_t start = 0;
  while (true) {
    const auto comma = lhs.find(',', start);
    eq.inputs.push_back(lhs.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (eq.inputs.size() != operand_count) return Error("the equation names " + std::to_string(eq.inputs.size()) + " operands");
  for (const auto& term : eq.inputs) {
    for (char c : term) {
      if (!std::isalpha(static_cast<unsigned char>(c))) return Error("bad letter in the equation");
    }
  }
  if (arrow != std::string::npos) {
    eq.output = text.substr(arrow + 2);
  } else {
    // With no arrow, the output is the letters that occur exactly once, in the map's sorted order:
    // "ij,jk" gives "ik", and "ba" gives "ab", a transpose. Letters seen more than once are summed
    // over.
    std::map<char, int> counts;
    for (const auto& term : eq.inputs) {
      for (char c : term) ++counts[c];
    }
    for (auto [c, n] : counts) {
      if (n == 1) eq.output += c;
    }
  }
  return eq;
}

// Gives each letter one size across the operands and reads the output shape off the output
// letters.
Status infer_einsum(InferContext& ctx) {
  auto eq = parse(ctx.node.string_attr("equation", ""), ctx.input_count());
  if (!eq) return ctx.error(eq.error().message());
  std::map<char, Dim> dims;
  for (std::size_t i = 0; i < eq->inputs.size(); ++i) {
    const Value& v = ctx.input(i);
    if (v.type != DType::F32) return ctx.error("expects f32 operands");
    if (v.shape.size() != eq->inputs[i].size()) return ctx.error("an operand's rank differs from its term");
    for (std::size_t k = 0; k < v.shape.size(); ++k) {
      const char c = eq->inputs[i][k];
      // A size of 1 broadcasts: 1 then 5 settles on 5, 5 then 1 stays 5, and 5 then 3 is an error.
      // emplace leaves an entry that exists untouched, so the merge is done by hand.
      auto [it, fresh] = dims.emplace(c, v.shape[k]);
      if (!fresh && !(it->second == v.shape[k])) {
        if (it->second == Dim(1)) {
          it->second = v.shape[k];
        } else if (!(v.shape[k] == Dim(1))) {
          return ctx.error(std::string("sizes of ") + c + " differ");
        }
      }
    }
  }
  Shape out;
  for (char c : eq->output) {
    auto it = dims.find(c);
    if (it == dims.end()) return ctx.error(std::string("output letter ") + c + " is in no input");
    out.push_back(it->second);
  }
  ctx.set_output(0, DType::F32, out);
  return {};
}

// Follows the time axis by its letter from the one streaming operand to the output.
Status pulse_einsum(PulseContext& ctx) {
  auto eq = parse(ctx.node.string_attr("equation", ""), ctx.node.inputs.size());
  int streaming = -1;
  for (std::size_t i = 0; i < ctx.node.inputs.size(); ++i) {
    if (ctx.input(i).time_axis < 0) continue;
    if (streaming >= 0) return ctx.error("more than one streaming operand");
    streaming = static_cast<int>(i);
  }
  const Value& in = ctx.input(static_cast<std::size_t>(streaming));
  // For "btgi,gih->btgh" with time on axis 1 of the first operand the letter is t, found at place
  // 1 of the output.
  const char letter = eq->inputs[streaming][in.time_axis];
  const auto pos = eq->output.find(letter);
  // A letter missing from the output is summed over, and a sum over time would need frames from
  // other pulses.
  if (pos == std::string::npos) return ctx.error("sums over the time axis");
  Value& out = ctx.output(0);
  out.time_axis = static_cast<int>(pos);
  out.delay = std::max<std::int64_t>(in.delay, 0);
  return {};
}

// btgi,gih→btgh: per group, a linear map of every row. One row (a pulsed
// step) is one packed matrix–vector product per group; several rows are one
// matrix product per group, all rows at once.
Expected<std::unique_ptr<Kernel>> build_grouped_linear(const BuildContext& ctx) {
  // The sizes of the two operands are read by position, which relies on the caller having matched
  // the equation letter for letter.
  const auto& xs = ctx.inputs[0].shape;  // b t g i
  const auto& ws = ctx.inputs[1].shape;  // g i h
  const std::int64_t rows = xs[0] * xs[1];
  const std::int64_t groups = ws[0], in_size = ws[1], out_size = ws[2];
  // The products below don't broadcast, so groups and input size have to agree exactly, even
  // though shape inference lets a size of 1 through.
  if (xs[2] != groups || xs[3] != in_size) return Error("grouped linear sizes differ");
  const float* w = ctx.constants[1]->f32.data();
  const Binding in = ctx.inputs[0];
  const Binding out = ctx.outputs[0];
  if (rows > 1) {
    // The kernel keeps this pointer instead of a copy, so the constant's storage must outlive the
    // kernel.
    const float* weights = ctx.inputs[1].constant;  // [g, i, h]: each group is a row-major B
    const kernels::Isa isa = ctx.isa;
    return make_kernel([weights, in, out, rows, groups, in_size, out_size, isa](float* arena) {
      const float* x = in.read(arena);
      float* y = arena + out.offset;
      for (std::int64_t g = 0; g < groups; ++g) {
        // Groups lie side by side within a row, so consecutive rows of one group are a full row
        // apart. With 3 groups of 4 inputs, group 1 starts at 4 and its rows are 12 apart.
        kernels::gemm(isa, rows, out_size, in_size, x + g * in_size, groups * in_size, weights + g * in_size * out_size,
                      out_size, y + g * out_size, groups * out_size, false);
      }
    });
  }
  // Weights as [g, h, i], each group packed for the matrix–vector kernel.
  std::vector<float> wt(static_cast<std::size_t>(in_size * out_size));
  std::vector<kernels::PackedMatrix> packed;
  for (std::int64_t g = 0; g < groups; ++g) {
    for (std::int64_t i = 0; i < in_size; ++i) {
      // Swaps the axes of one group from [i, h] to [h, i], so that a row holds the weights of one
      // output. The next group overwrites wt, so packing has to happen within this loop.
      for (std::int64_t h = 0; h < out_size; ++h) wt[h * in_size + i] = w[(g * in_size + i) * out_size + h];
    }
    packed.emplace_back(wt.data(), out_size, in_size, in_size, ctx.isa);
  }
  return make_kernel([packed = std::move(packed), in, out, groups, in_size, out_size](float* arena) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    // With a single row, group g's slice of input and output starts at g times its size and no row
    // stride is needed.
    for (std::int64_t g = 0; g < groups; ++g) packed[g].multiply(x + g * in_size, y + g * out_size, false);
  });
}

// The generic loop visits every combination of letters: a model asking for
// more than this (a fraction of a second) is refused rather than run.
constexpr std::int64_t kMaxGenericWork = std::int64_t{1} << 26;

Expected<std::unique_ptr<Kernel>> build_einsum(BuildContext& ctx) {
  auto eq = parse(ctx.node.string_attr("equation", ""), ctx.inputs.size());
  if (!eq) return std::move(eq).error();
  // The match is on the exact letters. The same product spelt with other letters takes the generic
  // loop, and so does "btgi,gih" without an arrow, whose implicit output is "bht".
  if (eq->inputs.size() == 2 && eq->inputs[0] == "btgi" && eq->inputs[1] == "gih" && eq->output == "btgh" &&
      ctx.inputs[1].constant && ctx.inputs[0].shape[2] == ctx.inputs[1].shape[0]) {
    return build_grouped_linear(ctx);
  }
  // Generic: every letter gets a size; each operand a stride per letter.
  std::string letters;
  for (const auto& term : eq->inputs) {
    for (char c : term) {
      if (letters.find(c) == std::string::npos) letters += c;
    }
  }
  // Output letters first, so the loop writes the output in order.
  std::string order = eq->output;
  for (char c : letters) {
    if (order.find(c) == std::string::npos) order += c;
  }
  const std::size_t nl = order.size();
  std::vector<std::int64_t> sizes(nl, 1);
  std::vector<std::vector<std::int64_t>> strides(ctx.inputs.size(), std::vector<std::int64_t>(nl, 0));
  for (std::size_t i = 0; i < ctx.inputs.size(); ++i) {
    const auto st = strides_of(ctx.inputs[i].shape);
    for (std::size_t k = 0; k < eq->inputs[i].size(); ++k) {
      const std::size_t l = order.find(eq->inputs[i][k]);
      // An axis of size 1 sets neither size nor stride. Its stride of 0 makes the loop read the
      // same element again for every value of the letter, which is the broadcast.
      if (ctx.inputs[i].shape[k] != 1) sizes[l] = ctx.inputs[i].shape[k];
      // Repeated letters in one term (a diagonal) add their strides.
      if (ctx.inputs[i].shape[k] != 1) strides[i][l] += st[k];
    }
  }
  std::int64_t out_count = 1, sum_count = 1, work = 1;
  // With i = 2, k = 4 and j = 3 in "ij,jk->ik", out_count is 8, sum_count is 3 and work is 24. The
  // limit applies to the product of the sizes, not to the number of operands.
  for (std::size_t l = 0; l < nl; ++l) {
    (l < eq->output.size() ? out_count : sum_count) *= sizes[l];
    if (__builtin_mul_overflow(work, sizes[l], &work) || work > kMaxGenericWork) {
      return ctx.error("the equation is too large for the generic Einsum");
    }
  }
  // The kernel keeps its operand pointers in an array of four, so this limit and that array's size
  // must change together.
  if (ctx.inputs.size() > 4) return ctx.error("Einsum with more than four operands is not supported");
  std::vector<Binding> inputs = ctx.inputs;
  const Binding out = ctx.outputs[0];
  return make_kernel([inputs, out, sizes, strides, out_count, sum_count, nl](float* arena) {
    std::array<const float*, 4> data{};
    for (std::size_t i = 0; i < inputs.size(); ++i) data[i] = inputs[i].read(arena);
    float* y = arena + out.offset;
    // One counter per distinct letter; 52 leaves room for both cases of a to z.
    std::array<std::int64_t, 52> index{};
    // The counters aren't reset between outputs. After sum_count steps the summed letters have
    // wrapped to 0 and carried into the output letters, which moves on to the next output. This
    // works because the output letters come first in the order. If a summed letter has size 0, the
    // inner loop doesn't run and the output is 0.
    for (std::int64_t o = 0; o < out_count; ++o) {
      float sum = 0.0f;
      for (std::int64_t s = 0; s < sum_count; ++s) {
        float prod = 1.0f;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          std::int64_t off = 0;
          for (std::size_t l = 0; l < nl; ++l) off += index[l] * strides[i][l];
          prod *= data[i][off];
        }
        sum += prod;
        // Counts like an odometer with the last letter fastest. With sizes 2, 4 and 3, the third
        // step takes (0, 0, 2) to (0, 1, 0), just as o goes from 0 to 1.
        for (std::size_t l = nl; l-- > 0;) {
          if (++index[l] < sizes[l]) break;
          index[l] = 0;
        }
      }
      y[o] = sum;
    }
  });
}

}  // namespace

void register_einsum(OpTable& table) { table.add({"Einsum", infer_einsum, pulse_einsum, build_einsum}); }

}  // namespace orvena::nn::detail
