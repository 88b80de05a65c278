/*
 * Generates a synthetic profile of many tiles running bulk-synchronous supersteps, each made of an
 * optional idle step, a barrier, an exchange, one to three kernel steps and an optional added
 * kernel step. A per-superstep plan picks kernels by 1/rank weight, a block value, an exchange
 * length and a layer. Each tile's share of a superstep is then derived from seeded draws. A first
 * pass walks supersteps to find every barrier's release time. A second pass walks tiles, writing
 * their samples against those releases and handing each finished tile to a callback. The options
 * can slow one named kernel by a percentage or add one extra kernel step per superstep.
 */
#include "korvel/package/synthetic_profile.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace korvel_package {
namespace {

// Counter-based randomness: every figure is a pure function of (seed, superstep,
// tile, slot), so the timeline can be computed superstep by superstep and the
// samples then built tile by tile from the same numbers.
std::uint64_t mix(std::uint64_t x) {
  // The splitmix64 finalizer: an add and two xor-shift-multiply rounds spread every input bit over
  // the whole output.
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::uint64_t draw(std::uint64_t seed, std::uint64_t superstep, std::uint64_t tile, std::uint64_t slot) {
  // Each coordinate is folded in after a full mix. Callers pass ~0ull as superstep or tile to
  // reserve draws for plans and start skews, which no real tile or superstep index reaches.
  return mix(mix(mix(mix(seed) ^ superstep) ^ (tile << 8)) ^ slot);
}

// A value in [0, bound).
std::uint32_t below(std::uint64_t random, std::uint32_t bound) {
  // Multiplies the top 32 bits by bound and keeps the high 32 bits of the product, so no division
  // is needed. For example, a top half of 0x80000000 with bound 10 gives 5.
  return static_cast<std::uint32_t>(((random >> 32) * bound) >> 32);
}

struct Kernel {
  const char* name;
  const char* block;  // the part of a layer it belongs to
  const char* op;
  const char* family;  // the family of kernels it belongs to
  std::uint32_t cycles;  // typical cycles of one invocation
};

// Listed from most to least frequent; frequencies fall off as 1 / rank.
constexpr std::array<Kernel, 40> kKernels{{
    {"gemm-f16", "attention", "matmul", "Gemm", 9000},
    {"add", "mlp", "residual", "Elementwise", 600},
    {"softmax", "attention", "softmax", "Reduction", 2400},
    {"layernorm", "norm", "layernorm", "Reduction", 1800},
    {"gemm-f32", "mlp", "matmul", "Gemm", 14000},
    {"gelu", "mlp", "activation", "Elementwise", 900},
    {"mul", "mlp", "scale", "Elementwise", 550},
    {"copy", "attention", "reshape", "Copy", 400},
    {"transpose", "attention", "transpose", "Copy", 1200},
    {"reduce-sum", "norm", "reduce", "Reduction", 1500},
    {"conv-1x1", "mlp", "projection", "Convolution", 11000},
    {"cast-f16", "mlp", "cast", "Elementwise", 450},
    {"rsqrt", "norm", "rsqrt", "Elementwise", 350},
    {"sub", "norm", "centre", "Elementwise", 500},
    {"div", "attention", "scale", "Elementwise", 650},
    {"exp", "attention", "exp", "Elementwise", 800},
    {"max-reduce", "attention", "max", "Reduction", 1300},
    {"gather", "embedding", "lookup", "Gather", 3000},
    {"scatter-add", "embedding", "update", "Scatter", 3500},
    {"dropout", "mlp", "dropout", "Random", 1000},
    {"bias-add", "mlp", "bias", "Elementwise", 480},
    {"matmul-grad", "attention", "matmul_grad", "Gemm", 16000},
    {"softmax-grad", "attention", "softmax_grad", "Reduction", 2700},
    {"layernorm-grad", "norm", "layernorm_grad", "Reduction", 2600},
    {"gelu-grad", "mlp", "activation_grad", "Elementwise", 1100},
    {"adam-update", "optimizer", "adam", "Optimizer", 4200},
    {"sgd-update", "optimizer", "sgd", "Optimizer", 1600},
    {"zero-fill", "optimizer", "zero", "Copy", 300},
    {"all-reduce-sum", "optimizer", "reduce", "Collective", 5200},
    {"embedding-fwd", "embedding", "embed", "Gather", 2800},
    {"embedding-bwd", "embedding", "embed_grad", "Scatter", 3900},
    {"rope", "attention", "rotary", "Elementwise", 1400},
    {"argmax", "head", "argmax", "Reduction", 900},
    {"topk", "head", "topk", "Sort", 6000},
    {"sort-keys", "head", "sort", "Sort", 7500},
    {"histogram", "head", "histogram", "Reduction", 2100},
    {"conv-3x3", "mlp", "conv", "Convolution", 21000},
    {"pool-max", "mlp", "pool", "Reduction", 1700},
    {"loss-xent", "head", "loss", "Reduction", 2300},
    {"Gemm-Tiled", "attention", "matmul_tiled", "Gemm", 12500},
}};

constexpr std::uint32_t kComputeSlots = 3;   // at most this many compute steps per superstep
constexpr std::uint32_t kSyncLatency = 60;   // cycles from the last tile's arrival to release
constexpr std::uint32_t kLayerCount = 24;

struct SuperstepPlan {
  std::array<std::uint32_t, kComputeSlots> kernel{};  // index into kKernels
  std::array<std::uint32_t, kComputeSlots> block{};   // value of the "block" metadata
  std::uint32_t exchange_cycles = 0;
  std::uint32_t layer = 0;
};

// Cumulative 1/rank weights, scaled to integers.
std::array<std::uint64_t, kKernels.size()> kernel_weights() {
  std::array<std::uint64_t, kKernels.size()> cumulative{};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kKernels.size(); ++i) {
    // Integer division truncates the weights: 1,000,000, 500,000, 333,333 and so on, giving
    // cumulative totals of 1,000,000, 1,500,000 and 1,833,333 for the first three.
    total += 1'000'000 / (i + 1);
    cumulative[i] = total;
  }
  return cumulative;
}

SuperstepPlan plan_superstep(std::uint64_t seed, std::uint32_t superstep,
                             const std::array<std::uint64_t, kKernels.size()>& cumulative) {
  SuperstepPlan plan;
  const std::uint64_t total = cumulative.back();
  for (std::uint32_t slot = 0; slot < kComputeSlots; ++slot) {
    // Because pick is below total, upper_bound always lands on an index under 40. A pick of
    // 1,200,000 finds the first total above it, 1,500,000, and so picks index 1 ("add").
    const std::uint64_t pick = draw(seed, superstep, ~0ull, slot) % total;
    plan.kernel[slot] = static_cast<std::uint32_t>(
        std::upper_bound(cumulative.begin(), cumulative.end(), pick) - cumulative.begin());
    // A block in 0..7, matching the eight texts built in generate_profile_tiles. Slots 10+slot and
    // 20 keep these draws apart from the kernel picks.
    plan.block[slot] = below(draw(seed, superstep, ~0ull, 10 + slot), 8);
  }
  // Between 400 and 4399 cycles.
  plan.exchange_cycles = 400 + below(draw(seed, superstep, ~0ull, 20), 4000);
  // Layers repeat every 24 supersteps.
  plan.layer = superstep % kLayerCount;
  return plan;
}

// The options' variations, resolved once.
struct Variation {
  std::size_t slowed = kKernels.size();  // index of the slowed kernel; size() for none
  std::uint32_t slowed_percent = 100;
  bool added = false;
  std::uint32_t added_cycles = 0;
};

Variation variation(const SyntheticProfileOptions& options) {
  Variation v;
  for (std::size_t k = 0; k < kKernels.size(); ++k) {
    // An empty name never matches. An unknown name leaves slowed at kKernels.size(), which no plan
    // index equals. If several kernels matched, the last would win.
    if (!options.slowed_kernel.empty() && options.slowed_kernel == kKernels[k].name) v.slowed = k;
  }
  v.slowed_percent = options.slowed_percent;
  v.added = !options.added_kernel.empty();
  v.added_cycles = options.added_kernel_cycles;
  return v;
}

// Slot of the draws for the added step, apart from every other slot.
constexpr std::uint64_t kAddedSlot = 40;

// What one tile does in one superstep, apart from the synchronization.
struct TileWork {
  std::uint32_t compute_count = 1;  // 1 to 3
  bool idle = false;                // an idle step before the synchronization
  std::uint32_t idle_cycles = 0;
  std::uint32_t exchange_cycles = 0;
  std::array<std::uint32_t, kComputeSlots> invocations{};
  std::array<std::uint32_t, kComputeSlots> compute_cycles{};
  std::uint32_t release_jitter = 0;  // how late this tile leaves the barrier
  std::uint32_t added_cycles = 0;    // the added kernel's step; 0 without one
};

TileWork tile_work(std::uint64_t seed, std::uint32_t superstep, std::uint32_t tile, const SuperstepPlan& plan,
                   const Variation& variation) {
  TileWork work;
  const std::uint64_t r = draw(seed, superstep, tile, 0);
  // One to three compute steps.
  work.compute_count = 1 + below(r, kComputeSlots);
  // An idle step happens only when fewer than three compute steps run, with a 3-in-10 chance. This
  // caps a superstep at five base samples.
  work.idle = work.compute_count < kComputeSlots && below(draw(seed, superstep, tile, 1), 10) < 3;
  work.idle_cycles = 20 + below(draw(seed, superstep, tile, 2), 400);
  // Each tile's exchange adds 0..199 cycles to the superstep's shared length.
  work.exchange_cycles = plan.exchange_cycles + below(draw(seed, superstep, tile, 3), 200);
  work.release_jitter = below(draw(seed, superstep, tile, 4), 24);
  for (std::uint32_t slot = 0; slot < work.compute_count; ++slot) {
    const std::uint64_t v = draw(seed, superstep, tile, 8 + slot);
    // Mostly one invocation; merged steps of 2 to 4 are rarer.
    const std::uint32_t roll = below(v, 100);
    // Seventy percent of steps have one invocation, 15% two, 10% three and 5% four.
    work.invocations[slot] = roll < 70 ? 1 : roll < 85 ? 2 : roll < 95 ? 3 : 4;
    const Kernel& kernel = kKernels[plan.kernel[slot]];
    // +-25% noise around the kernel's typical time, with an occasional slow outlier.
    const std::uint32_t noise = 75 + below(mix(v), 51);
    // For example, gemm-f16 at 9000 cycles with noise 110 gives 9900.
    std::uint64_t cycles = std::uint64_t{kernel.cycles} * noise / 100;
    if (below(mix(v ^ 1), 200) == 0) cycles *= 3;
    // Scaling comes after the outlier tripling. With two invocations, 9900 becomes 19800, and a
    // slowed_percent of 150 then makes it 29700.
    cycles *= work.invocations[slot];
    if (plan.kernel[slot] == variation.slowed) cycles = cycles * variation.slowed_percent / 100;
    // Saturates at the largest 32-bit value instead of wrapping.
    work.compute_cycles[slot] = static_cast<std::uint32_t>(std::min<std::uint64_t>(cycles, 0xffff'ffffu));
  }
  if (variation.added) {
    // The noise on the added step follows the same 75..125 percent rule as kernel steps.
    const std::uint32_t noise = 75 + below(draw(seed, superstep, tile, kAddedSlot), 51);
    work.added_cycles =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{variation.added_cycles} * noise / 100, 0xffff'ffffu));
  }
  return work;
}

std::uint32_t first_step_skew(std::uint64_t seed, std::uint32_t tile) {
  // Start times are staggered by 0..399 cycles per tile. Both passes call this so their timelines
  // agree.
  return below(draw(seed, ~0ull, tile, 0), 400);
}

}  // namespace

bool generate_profile_tiles(const SyntheticProfileOptions& options, const std::function<bool(TileProfile&)>& take) {
  const std::uint32_t tiles = options.tile_count;
  const std::uint32_t supersteps = options.superstep_count;
  const auto cumulative = kernel_weights();
  const Variation varied = variation(options);

  std::vector<SuperstepPlan> plans(supersteps);
  // Plans are computed once and shared by both passes.
  for (std::uint32_t s = 0; s < supersteps; ++s) plans[s] = plan_superstep(options.seed, s, cumulative);

  // First pass, superstep by superstep: when does each barrier release? Times
  // are cycles since the earliest step, kept in 64 bits and wrapped only when
  // written as counter readings.
  std::vector<std::uint64_t> release(supersteps);
  {
    // cursor holds the time each tile finished its previous superstep, which is where its next one
    // begins.
    std::vector<std::uint64_t> cursor(tiles);
    for (std::uint32_t t = 0; t < tiles; ++t) cursor[t] = first_step_skew(options.seed, t);
    for (std::uint32_t s = 0; s < supersteps; ++s) {
      std::uint64_t last_arrival = 0;
      for (std::uint32_t t = 0; t < tiles; ++t) {
        const TileWork work = tile_work(options.seed, s, t, plans[s], varied);
        // A tile reaches the barrier after its optional idle step. The barrier waits for the
        // latest arrival.
        last_arrival = std::max(last_arrival, cursor[t] + (work.idle ? work.idle_cycles : 0));
      }
      release[s] = last_arrival + kSyncLatency;
      for (std::uint32_t t = 0; t < tiles; ++t) {
        // Recomputing the work gives the same figures as the loop above, because tile_work depends
        // only on its arguments.
        const TileWork work = tile_work(options.seed, s, t, plans[s], varied);
        // The sum follows the order of the second pass: jitter after release, then exchange,
        // compute steps and the added step. For example, release 5000, jitter 10, exchange 1500
        // and compute 9900 end at 16410.
        std::uint64_t end = release[s] + work.release_jitter + work.exchange_cycles;
        for (std::uint32_t c = 0; c < work.compute_count; ++c) end += work.compute_cycles[c];
        end += work.added_cycles;
        cursor[t] = end;
      }
    }
  }

  // Second pass, tile by tile, so that each tile's records sit together in memory
  // as they would after loading a file.
  std::vector<std::string> block_texts;
  // These texts serve as block metadata values, indexed by plan.block.
  for (int b = 0; b < 8; ++b) block_texts.push_back(std::to_string(b));
  const auto counter = [&](std::uint64_t time) {
    // 64-bit times become 32-bit counter readings offset by first_cycle, so readings wrap while
    // the underlying times stay ordered.
    return static_cast<std::uint32_t>(options.first_cycle + time);  // wraps modulo 2^32
  };

  TileProfile tile;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    tile.physical_tile = t;
    tile.samples.clear();
    // At most five base samples per superstep (see tile_work), plus one when a step is added.
    tile.samples.reserve(std::size_t{supersteps} * (varied.added ? 6 : 5));
    // This is the same skew as the first pass, so this tile's steps land on the release times
    // found there.
    std::uint64_t cursor = first_step_skew(options.seed, t);
    std::uint32_t local_index = 0;
    // local_index numbers this tile's samples in order. A zero supersteps_per_epoch puts every
    // step in epoch 0 instead of dividing by zero. The returned reference is filled in before the
    // next add.
    const auto add = [&](std::uint64_t start, std::uint64_t end, std::uint32_t s) -> ProfileStep& {
      CycleSample& sample = tile.samples.emplace_back();
      sample.start_cycle = counter(start);
      sample.end_cycle = counter(end);
      sample.step.local_index = local_index++;
      sample.step.phase = s;
      sample.step.epoch = options.supersteps_per_epoch == 0 ? 0 : s / options.supersteps_per_epoch;
      return sample.step;
    };
    for (std::uint32_t s = 0; s < supersteps; ++s) {
      const SuperstepPlan& plan = plans[s];
      const TileWork work = tile_work(options.seed, s, t, plan, varied);
      const std::string layer = "layer" + std::to_string(plan.layer);
      if (work.idle) {
        ProfileStep& step = add(cursor, cursor + work.idle_cycles, s);
        step.kind = ProfileStepKind::Idle;
        step.operation = layer + "/idle";
        cursor += work.idle_cycles;
      }
      // Each tile leaves the barrier at the shared release plus its own jitter.
      const std::uint64_t released = release[s] + work.release_jitter;
      {
        // The synchronization runs from this tile's arrival to its departure. Arrival is never
        // later than the release, since the release is the latest arrival plus 60 cycles.
        ProfileStep& step = add(cursor, released, s);
        step.kind = ProfileStepKind::Synchronization;
        step.operation = layer + "/sync";
        step.metadata.push_back({"reason", "Barrier"});
      }
      cursor = released;
      {
        const std::uint64_t end = cursor + work.exchange_cycles;
        ProfileStep& step = add(cursor, end, s);
        step.kind = ProfileStepKind::Exchange;
        step.operation = layer + "/exchange";
        step.metadata.push_back({"block", block_texts[plan.block[0]]});
        // Sending runs from 8 cycles in to the midpoint, and receiving from the midpoint to 4
        // cycles before the end. With 2000 cycles, sending spans 8..1000, receiving 1000..1996,
        // and the event count is 250. Exchanges of at least 400 cycles keep both spans ordered.
        const std::uint64_t half = work.exchange_cycles / 2;
        step.exchange_activities.push_back({ProfileExchangeActivityKind::Send, counter(cursor + 8), counter(cursor + half)});
        step.exchange_activities.push_back({ProfileExchangeActivityKind::Receive, counter(cursor + half), counter(end - 4)});
        step.exchange_event_cycles = static_cast<std::uint32_t>(half / 4);
        cursor = end;
      }
      for (std::uint32_t c = 0; c < work.compute_count; ++c) {
        const Kernel& kernel = kKernels[plan.kernel[c]];
        const std::uint64_t end = cursor + work.compute_cycles[c];
        ProfileStep& step = add(cursor, end, s);
        step.kind = ProfileStepKind::Compute;
        step.kernel = kernel.name;
        step.operation = layer + '/' + kernel.block + '/' + kernel.op;
        step.metadata.reserve(4);
        step.metadata.push_back({"block", block_texts[plan.block[c]]});
        step.metadata.push_back({"kernelClass", kernel.family});
        step.metadata.push_back({"invocations", std::to_string(work.invocations[c])});
        // A step merging two or more invocations is labelled MergedInvocations.
        step.metadata.push_back({"reason", work.invocations[c] > 1 ? "MergedInvocations" : "OperatorKernel"});
        cursor = end;
      }
      // The added step follows the compute steps and takes slot 0's block.
      if (varied.added) {
        const std::uint64_t end = cursor + work.added_cycles;
        ProfileStep& step = add(cursor, end, s);
        step.kind = ProfileStepKind::Compute;
        step.kernel = options.added_kernel;
        step.operation = layer + '/' + options.added_kernel;
        step.metadata.reserve(4);
        step.metadata.push_back({"block", block_texts[plan.block[0]]});
        step.metadata.push_back({"kernelClass", "Added"});
        step.metadata.push_back({"invocations", "1"});
        step.metadata.push_back({"reason", "OperatorKernel"});
        cursor = end;
      }
    }
    // A false return stops generation and skips all later tiles. The same tile object is reused,
    // so clear() and the field writes above reset it even if take moved from it.
    if (!take(tile)) return false;
  }
  return true;
}

ProfileReport generate_profile(const SyntheticProfileOptions& options) {
  ProfileReport report;
  report.clock_hz = options.clock_hz;
  report.tiles.reserve(options.tile_count);
  (void)generate_profile_tiles(options, [&](TileProfile& tile) {
    report.tiles.push_back(std::move(tile));
    return true;
  });
  return report;
}

}  // namespace korvel_package
