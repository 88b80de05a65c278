// korvel/package/profile_report.h
//
// The records in which one recorded profile reaches korvel: for every physical
// tile, the steps it executed with the readings of its wrapping 32-bit cycle
// counter at each step's start and end.
//
// Records are plain values with public fields. Every record owns its texts and
// lists, so a copy is deep: changing the copy never changes the source.
//
// Example (a test compiles and runs it):
//
//   korvel_package::ProfileReport report{.clock_hz = 1'850'000'000, .tiles = {}};
//   report.tiles.push_back({.physical_tile = 7, .samples = {}});
//
// Nothing here is validated: empty lists, empty texts, repeated metadata names,
// repeated tile numbers and wrapped counters (an `end_cycle` below its
// `start_cycle`) are all valid.
#ifndef KORVEL_PACKAGE_PROFILE_REPORT_H_
#define KORVEL_PACKAGE_PROFILE_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace korvel_package {

// The kind of work of a step. Declaration order is the numeric value.
enum class ProfileStepKind : std::uint8_t { Exchange, Compute, Synchronization, Idle };

// Whether a tile sent or received during an exchange activity.
enum class ProfileExchangeActivityKind : std::uint8_t { Send, Receive };

// One name/value annotation of a step; both compared byte for byte.
struct ProfileMetadata {
  std::string name;
  std::string value;

  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

// One send or receive interval inside an exchange step (raw counter readings).
struct ProfileExchangeActivity {
  ProfileExchangeActivityKind kind = ProfileExchangeActivityKind::Send;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  friend bool operator==(const ProfileExchangeActivity&, const ProfileExchangeActivity&) = default;
};

// What a step executed.
struct ProfileStep {
  std::uint32_t local_index = 0;  // carried, never interpreted
  std::uint32_t phase = 0;        // program phase of the step
  std::uint32_t epoch = 0;        // (phase, epoch) identifies one occurrence of a phase
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;  // empty when the step runs no kernel
  // In recorded order; a name may repeat. Lookups by name take the first entry.
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> exchange_activities;  // carried, never interpreted
  std::uint32_t exchange_event_cycles = 0;                   // carried, never interpreted

  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

// One executed step with the tile's counter readings at its start and end.
// Its length is (end_cycle - start_cycle) modulo 2^32.
struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

// The samples of one physical tile, in execution order: the first sample is the
// tile's earliest step.
struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;

  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

// The profile of one run. `clock_hz` converts cycles to milliseconds; 0 is
// accepted and makes every millisecond figure 0.0.
struct ProfileReport {
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;

  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

}  // namespace korvel_package

#endif  // KORVEL_PACKAGE_PROFILE_REPORT_H_
