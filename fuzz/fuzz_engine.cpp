// Decodes the input into a few small profile reports and a query (see
// tests/support/random_case.h) and traps when any invariant of the query,
// the calibration or the profile file round trip fails.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/invariants.h"
#include "support/random_case.h"

namespace {

// The choices of make_engine_case, taken from the fuzzer's bytes.
class ByteSource {
 public:
  explicit ByteSource(FuzzedDataProvider& data) : data_(data) {}

  std::uint64_t below(std::uint64_t n) { return data_.ConsumeIntegralInRange<std::uint64_t>(0, n - 1); }
  std::uint64_t bits64() { return data_.ConsumeIntegral<std::uint64_t>(); }
  std::string bytes(std::size_t max) { return data_.ConsumeRandomLengthString(max); }

 private:
  FuzzedDataProvider& data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  ByteSource source(provider);
  const korvel_test::EngineCase c = korvel_test::make_engine_case(source);
  const std::string problem = korvel_test::engine_violation(c.reports, c.query, c.shuffle_seed);
  if (!problem.empty()) {
    std::fprintf(stderr, "invariant violated: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
