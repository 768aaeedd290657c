// Plans a typed graph: one arena sized for the worst moment, buffers reused
// after their last reader, persistent places for inputs, outputs and
// streaming history, one shared scratch area.
#include <algorithm>
#include <limits>
#include <map>

#include "nn/detail/plan_data.h"
#include "nn/detail/shape_util.h"
#include "nn/kernels/gemm.h"

namespace orvena::nn::detail {
namespace {

// Offsets and sizes are multiples of this, so each buffer starts on such a boundary as long as the
// arena itself does.
constexpr std::size_t kAlign = 16;  // floats: 64-byte boundaries
// One run state may hold at most 1 GiB.
constexpr std::size_t kMaxArenaFloats = std::size_t{1} << 28;

// Rounds up to a multiple of kAlign: 17 gives 32, 16 stays 16 and 0 stays 0.
std::size_t aligned(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// First-fit allocator over offsets, with coalescing.
class OffsetAllocator {
 public:
  // Takes the lowest free block that is large enough and puts what is left of it back: with 48
  // floats free at offset 0, a request for 20 takes 32 and leaves 16 at offset 32. A size of 0
  // counts as 1, so two live buffers never share an offset.
  std::size_t allocate(std::size_t size) {
    size = aligned(std::max<std::size_t>(size, 1));
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->second < size) continue;
      const std::size_t offset = it->first;
      const std::size_t rest = it->second - size;
      free_.erase(it);
      if (rest) free_.emplace(offset + size, rest);
      return offset;
    }
    const std::size_t offset = end_;
    end_ += size;
    return offset;
  }
  // Needs the size given to allocate, since it is rounded the same way to find the block's true
  // extent. Merging with the next block first and then the previous one leaves no two free blocks
  // touching: with 16 floats free at 0 and 16 at 32, releasing 16 at 16 leaves one block of 48 at
  // 0.
  void release(std::size_t offset, std::size_t size) {
    size = aligned(std::max<std::size_t>(size, 1));
    auto [it, ok] = free_.emplace(offset, size);
    auto next = std::next(it);
    if (next != free_.end() && it->first + it->second == next->first) {
      it->second += next->second;
      free_.erase(next);
    }
    if (it != free_.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second == it->first) {
        prev->second += it->second;
        free_.erase(it);
      }
    }
  }
  // end_ never goes down on a release, so this is the high-water mark of all placements.
  std::size_t end() const { return end_; }

 private:
  std::map<std::size_t, std::size_t> free_;
  std::size_t end_ = 0;
};

struct Buffer {
  std::size_t size = 0;
  std::size_t offset = 0;
  // It stays -1 while no node reads the buffer.
  int last_use = -1;  // node index; max() for persistent
  bool placed = false;
};

}  // namespace

Expected<std::shared_ptr<const PlanData>> build_plan(const Graph& graph) {
  kernels::use_single_threaded_blas();
  auto plan = std::make_shared<PlanData>();
  const int persistent = std::numeric_limits<int>::max();
  const int node_count = static_cast<int>(graph.nodes.size());

  // Every run-time value maps to a root buffer; shape-only nodes share it.
  std::vector<int> root(graph.values.size(), -1);
  std::vector<Buffer> buffers;
  // Gives a value its own root buffer. Sizes must be known here, so a dimension that is still
  // symbolic is an error.
  auto new_buffer = [&](int value) -> Status {
    auto count = checked_count(graph.values[value].shape);
    if (!count) return Error("value " + graph.values[value].name, std::move(count).error());
    root[value] = static_cast<int>(buffers.size());
    buffers.push_back({static_cast<std::size_t>(*count)});
    return {};
  };
  for (int id : graph.inputs) {
    if (graph.values[id].type != DType::F32) return Error("input " + graph.values[id].name + " is not f32: give its value");
    if (auto s = new_buffer(id); !s) return std::move(s).error();
    buffers[root[id]].last_use = persistent;
  }
  for (int n = 0; n < node_count; ++n) {
    const Node& node = graph.nodes[n];
    const OpDef* op = find_op(node.op);
    for (int in : node.inputs) {
      if (in == kNoValue || graph.values[in].constant) continue;
      // A root of -1 means that no earlier node has produced the value, so this also enforces that
      // the nodes come in evaluation order.
      if (root[in] < 0) return Error("value " + graph.values[in].name + " is read before it is computed");
      // n only grows, so the max matters just for persistent buffers, whose mark must not be
      // lowered by an ordinary reader.
      buffers[root[in]].last_use = std::max(buffers[root[in]].last_use, n);
    }
    for (std::size_t o = 0; o < node.outputs.size(); ++o) {
      const int out = node.outputs[o];
      if (out == kNoValue) continue;
      if (graph.values[out].type != DType::F32) return Error("value " + graph.values[out].name + " is not f32 at run time");
      // Sharing the root makes a read of either name extend the same buffer's life. A constant has
      // no root to share, so its alias gets a buffer and, further down, a kernel of its own.
      if (op->alias && !graph.values[node.inputs[0]].constant) {
        root[out] = root[node.inputs[0]];
        continue;
      }
      if (auto s = new_buffer(out); !s) return std::move(s).error();
      // No later buffer may take this place, or the window's history would be overwritten before
      // the next step.
      if (node.op == "nn.Window") buffers[root[out]].last_use = persistent;
    }
  }
  for (int id : graph.outputs) {
    // This has to happen before placement, which would otherwise free an output after its last
    // reader inside the graph. Constants have no root and get their place at the end.
    if (!graph.values[id].constant) buffers[root[id]].last_use = persistent;
  }

  // Place the buffers in node order; free each after its last reader.
  OffsetAllocator alloc;
  // Does nothing the second time, which is what aliases need: their root was placed with the value
  // they share.
  auto place = [&](int value) {
    Buffer& b = buffers[root[value]];
    if (b.placed) return;
    b.offset = alloc.allocate(b.size);
    b.placed = true;
  };
  for (int id : graph.inputs) place(id);
  std::vector<std::vector<int>> release_after(static_cast<std::size_t>(node_count));
  for (std::size_t b = 0; b < buffers.size(); ++b) {
    if (buffers[b].last_use != persistent && buffers[b].last_use >= 0) release_after[buffers[b].last_use].push_back(static_cast<int>(b));
  }
  for (int n = 0; n < node_count; ++n) {
    // Outputs are placed before the buffers last read by this node are released, so a kernel's new
    // output never overlaps its inputs. If node 3 is the last reader of A and writes B, then B
    // avoids A, and A's space is free from node 4 on.
    for (int out : graph.nodes[n].outputs) {
      if (out != kNoValue) place(out);
    }
    for (int b : release_after[n]) {
      if (buffers[b].placed) alloc.release(buffers[b].offset, buffers[b].size);
    }
  }
  // Buffers nobody reads (an unused second output) were placed and never freed; fine.
  std::size_t arena = alloc.end();

  // Constants the kernels read, owned by the plan.
  std::map<int, const float*> constant_data;
  // Copies a constant into the plan at its first use and returns the same pointer to later
  // readers, so weights shared by several nodes are stored once.
  auto constant_of = [&](int value) -> const float* {
    auto it = constant_data.find(value);
    if (it != constant_data.end()) return it->second;
    plan->constants.push_back(graph.values[value].constant->f32);
    const float* p = plan->constants.back().data();
    constant_data.emplace(value, p);
    return p;
  };

  // Kernels: persistent state after the activations, then one scratch area.
  struct Pending {
    const Node* node;
    BuildContext ctx;
  };
  // Building takes two passes because the scratch area lies behind the state of all kernels, and
  // its offset is known only when the last state size has been added.
  std::vector<Pending> pending;
  std::size_t scratch_floats = 0;
  const kernels::Isa isa = kernels::detect_isa();
  for (const Node& node : graph.nodes) {
    const OpDef* op = find_op(node.op);
    // The output already is the input's memory, so there is nothing to run.
    if (op->alias && node.has_input(0) && !graph.values[node.inputs[0]].constant) continue;
    if (!op->build) return Error("operator " + node.op + " (node " + node.name + ") has no run-time kernel");
    BuildContext ctx{node, {}, {}, {}};
    ctx.isa = isa;
    for (std::size_t i = 0; i < node.inputs.size(); ++i) {
      Binding b;
      const Constant* c = nullptr;
      const int in = node.inputs[i];
      if (in != kNoValue) {
        const Value& v = graph.values[in];
        if (v.constant) {
          c = &*v.constant;
          b.shape = c->shape;
          // Packed inputs are read only while the kernel is built.
          const bool packed = i < 32 && (op->packed_inputs >> i & 1u) != 0;
          // Constants of other types leave the binding without data and reach the kernel's builder
          // through ctx.constants alone.
          if (c->type == DType::F32) b.constant = packed ? c->f32.data() : constant_of(in);
        } else {
          b.shape = *concrete(v.shape);
          b.offset = buffers[root[in]].offset;
        }
      }
      // An absent input still gets an empty binding, so that positions match node.inputs.
      ctx.inputs.push_back(std::move(b));
      ctx.constants.push_back(c);
    }
    for (int out : node.outputs) {
      Binding b;
      if (out != kNoValue) {
        b.shape = *concrete(graph.values[out].shape);
        b.offset = buffers[root[out]].offset;
      }
      ctx.outputs.push_back(std::move(b));
    }
    if (op->state_size) {
      // State gets a range of its own past the activations, where no buffer reuse can touch it.
      ctx.state_offset = arena;
      arena += aligned(op->state_size(node, ctx.inputs, ctx.outputs));
    }
    // Kernels share one scratch area, so the largest need counts and not the sum: 100 and 300
    // floats reserve 304 after rounding. Nothing in it may be expected to survive another kernel.
    if (op->scratch_size) scratch_floats = std::max(scratch_floats, op->scratch_size(node, ctx.inputs, ctx.outputs));
    pending.push_back({&node, std::move(ctx)});
  }
  const std::size_t scratch = arena;
  arena += aligned(scratch_floats);
  if (arena > kMaxArenaFloats) return Error("the plan needs more memory than allowed");
  for (Pending& p : pending) {
    p.ctx.scratch_offset = scratch;
    auto kernel = find_op(p.node->op)->build(p.ctx);
    if (!kernel) return Error("node " + p.node->name + " (" + p.node->op + ")", std::move(kernel).error());
    plan->kernels.push_back(std::move(*kernel));
  }

  // Each kernel that streams weights has them fetched from the first kernel
  // after the previous such one on: while the kernels between compute.
  plan->prefetch_steps.assign(plan->kernels.size(), PrefetchStep{});
  std::size_t after_previous = 0;
  // With weights streamed by kernels 2 and 5, step 0 starts on those of 2, step 2 stops, step 3
  // starts on those of 5, step 5 stops and the tail is 6. If kernels 2 and 3 both stream, nothing
  // runs between them, so 3 only gets a Stop.
  for (std::size_t k = 0; k < plan->kernels.size(); ++k) {
    const auto weights = plan->kernels[k]->streamed_weights();
    if (weights.empty()) continue;
    if (after_previous < k) plan->prefetch_steps[after_previous] = {PrefetchStep::Kind::Start, weights};
    plan->prefetch_steps[k] = {PrefetchStep::Kind::Stop, {}};
    if (plan->head.empty()) plan->head = weights;
    after_previous = k + 1;
  }
  // When no kernel streams weights this is 0 and head stays empty, so the whole plan counts as
  // tail.
  plan->tail = after_previous;

  for (int id : graph.inputs) {
    plan->inputs.push_back({graph.values[id].name, *concrete(graph.values[id].shape), buffers[root[id]].offset, 0});
  }
  for (std::size_t i = 0; i < graph.outputs.size(); ++i) {
    const int id = graph.outputs[i];
    const Value& v = graph.values[id];
    // A graph that was not pulsed has no delays recorded and reports 0.
    const std::int64_t delay = i < graph.output_delays.size() ? graph.output_delays[i] : 0;
    if (v.constant) {
      if (v.constant->type != DType::F32) return Error("output " + v.name + " is not f32");
      // A constant output still gets a place in the arena, filled once.
      plan->constants.push_back(v.constant->f32);
      // Keeps the address of the vector itself, which stays valid because constants is a deque
      // that only grows at its back.
      plan->preset.emplace_back(arena, &plan->constants.back());
      plan->outputs.push_back({v.name, v.constant->shape, arena, delay});
      arena += aligned(v.constant->f32.size());
      continue;
    }
    plan->outputs.push_back({v.name, *concrete(v.shape), buffers[root[id]].offset, delay});
  }
  plan->arena_floats = arena;
  return std::shared_ptr<const PlanData>(std::move(plan));
}

}  // namespace orvena::nn::detail
