// Peak resident memory around a piece of a test: the kernel's VmHWM after
// resetting it through /proc/self/clear_refs. Linux only; tests skip where
// the peak cannot be reset or sanitizers inflate what a run holds.
#ifndef KORVEL_TESTS_SUPPORT_PEAK_MEMORY_H_
#define KORVEL_TESTS_SUPPORT_PEAK_MEMORY_H_

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "korvel/package/profile_columns.h"

namespace korvel_test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
inline std::optional<std::uint64_t> status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string name;
  std::uint64_t kib = 0;
  std::string unit;
  while (status >> name) {
    if (name == field + ":" && status >> kib >> unit) return kib * 1024;
    status.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

// Makes the peak resident set the current one, so that a later VmHWM is the
// peak of what ran in between.
inline bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Why peaks cannot be measured here; empty when they can.
inline std::string peak_memory_unavailable() {
  if (kSanitized) return "sanitizers change what memory a run holds";
  if (!status_bytes("VmHWM") || !reset_peak()) return "the peak resident set cannot be reset here";
  return {};
}

// Runs `work` and returns how far the resident set rose above where it stood.
template <typename Work>
std::uint64_t bytes_held_while(Work&& work) {
  reset_peak();
  const std::uint64_t before = status_bytes("VmRSS").value_or(0);
  work();
  const std::uint64_t peak = status_bytes("VmHWM").value_or(0);
  return peak > before ? peak - before : 0;
}

// The bytes of every column of a profile held as columns.
inline std::uint64_t column_bytes(const korvel_package::ProfileColumns& c) {
  return c.text_offsets.size_bytes() + c.text_bytes.size_bytes() + c.physical_tile.size_bytes() +
         c.tile_sample_offsets.size_bytes() + c.start_cycle.size_bytes() + c.end_cycle.size_bytes() +
         c.local_index.size_bytes() + c.phase.size_bytes() + c.epoch.size_bytes() +
         c.exchange_event_cycles.size_bytes() + c.kind.size_bytes() + c.kernel.size_bytes() +
         c.operation.size_bytes() + c.metadata_offsets.size_bytes() + c.activity_offsets.size_bytes() +
         c.metadata.size_bytes() + c.activity_kind.size_bytes() + c.activity_start_cycle.size_bytes() +
         c.activity_end_cycle.size_bytes();
}

}  // namespace korvel_test

#endif  // KORVEL_TESTS_SUPPORT_PEAK_MEMORY_H_
