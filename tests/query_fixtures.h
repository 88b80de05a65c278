// Small reports shared by the query engine's tests.
#ifndef KORVEL_TESTS_QUERY_FIXTURES_H_
#define KORVEL_TESTS_QUERY_FIXTURES_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korvel/package/profile_report.h"
#include "support/builders.h"

namespace korvel_test {

using korvel_package::CycleSample;
using korvel_package::ProfileMetadata;
using korvel_package::ProfileReport;
using korvel_package::ProfileStepKind;
using korvel_package::TileProfile;

// Tile 9: an exchange from 4294967291 to 5 (phase 0, "block" = "0") and a
// compute "add" from 5 to 15 (phase 1, "block" = "1"). Origin 4294967291,
// offsets 0 and 10, durations 10, span 20.
inline ProfileReport wrap_report() {
  ProfileReport report;
  report.clock_hz = 1'500'000'000;
  report.tiles.push_back({9,
                          {make_sample(ProfileStepKind::Exchange, 4294967291u, 5, "", {{"block", "0"}}, 0, 0, "exchange"),
                           make_sample(ProfileStepKind::Compute, 5, 15, "add", {{"block", "1"}}, 1, 0, "layer0/mlp/add")}});
  return report;
}

// Tiles 2 and 3 start 20 cycles apart: exchanges from 100 and 120 to 150, then
// "gemm" computes from 150 to 160 on both. Origin 100, span 60.
inline ProfileReport skewed_report() {
  ProfileReport report;
  report.clock_hz = 1'000'000'000;
  report.tiles.push_back({2,
                          {make_sample(ProfileStepKind::Exchange, 100, 150, "", {}, 0, 0, "exchange"),
                           make_sample(ProfileStepKind::Compute, 150, 160, "gemm", {}, 0, 0, "matmul")}});
  report.tiles.push_back({3,
                          {make_sample(ProfileStepKind::Exchange, 120, 150, "", {}, 0, 0, "exchange"),
                           make_sample(ProfileStepKind::Compute, 150, 160, "gemm", {}, 0, 0, "matmul")}});
  return report;
}

// One tile: "add" from 0 to 10 with "block" = "0" and from 10 to 30 with "block" = "1".
inline ProfileReport block_report() {
  ProfileReport report;
  report.clock_hz = 1'000'000'000;
  report.tiles.push_back({1,
                          {make_sample(ProfileStepKind::Compute, 0, 10, "add", {{"block", "0"}}),
                           make_sample(ProfileStepKind::Compute, 10, 30, "add", {{"block", "1"}})}});
  return report;
}

}  // namespace korvel_test

#endif  // KORVEL_TESTS_QUERY_FIXTURES_H_
