// korvel/package/synthetic_profile.h
//
// A seeded generator of realistic profiles, for benchmarks, tests, examples and
// `korvel-profile generate`. It models a bulk-synchronous program: in every
// superstep each tile synchronizes, exchanges (with send and receive
// activities) and runs one to three compute steps drawn from about forty
// kernels of skewed frequency.
//
// Example (a test compiles and runs it):
//
//   auto report = korvel_package::generate_profile({.tile_count = 4, .superstep_count = 10});
//   // report.tiles.size() == 4; every tile starts with a synchronization step
//
// The same options always give the same report, on every platform.
#ifndef KORVEL_PACKAGE_SYNTHETIC_PROFILE_H_
#define KORVEL_PACKAGE_SYNTHETIC_PROFILE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "korvel/package/profile_report.h"

namespace korvel_package {

// The shape of a generated profile; designated initializers change only what
// they name, the defaults give a full-size run of a 1472-tile processor.
struct SyntheticProfileOptions {
  std::uint32_t tile_count = 1472;
  std::uint32_t superstep_count = 400;  // one phase per superstep
  std::uint64_t seed = 1;
  std::uint64_t clock_hz = 1'850'000'000;
  // Counter reading of the earliest step. The default sits just below 2^32 so
  // that every tile's counter wraps early in the run.
  std::uint32_t first_cycle = 4'294'000'000u;
  std::uint32_t supersteps_per_epoch = 300;  // the epoch advances every this many phases

  // Variations that make a second run of the same program, for comparing two
  // runs. Every step of kernel `slowed_kernel` takes `slowed_percent` percent
  // of its usual cycles (empty, or a name the generator does not use, slows
  // nothing). When `added_kernel` is not empty, every tile ends each superstep
  // with one more compute step of that kernel, of about `added_kernel_cycles`
  // (operation "layer{n}/{added_kernel}", kernelClass "Added"). All other
  // draws stay the same; later steps only move by the time that changed.
  std::string slowed_kernel{};
  std::uint32_t slowed_percent = 100;
  std::string added_kernel{};
  std::uint32_t added_kernel_cycles = 3000;
};

// Builds the profile. Tiles are numbered 0 to tile_count - 1 and hold, per
// superstep, a synchronization, an exchange and one to three compute steps
// (about 4.1 samples per tile and superstep on average). Option values of 0
// give an empty list at that level (and supersteps_per_epoch 0 keeps epoch 0).
ProfileReport generate_profile(const SyntheticProfileOptions& options);

// The same profile a tile at a time, for profiles too large to hold: each
// tile of generate_profile(options), in order, is handed to `take`, which may
// move from it; returns false as soon as `take` does. Holds one tile and a
// few numbers per tile and superstep.
bool generate_profile_tiles(const SyntheticProfileOptions& options, const std::function<bool(TileProfile&)>& take);

}  // namespace korvel_package

#endif  // KORVEL_PACKAGE_SYNTHETIC_PROFILE_H_
