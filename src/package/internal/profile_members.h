// package/internal/profile_members.h
//
// Internal to korvel (target korvel_internal, not installed). The members of
// a profile document's objects, in the order korvel writes them, each named
// by an enumerator: the strict decoder and the plain-tile decoder switch on
// these enums, so adding a member means adding it here and handling it in
// both (the compiler names a switch that misses it).
#ifndef KORVEL_PACKAGE_INTERNAL_PROFILE_MEMBERS_H_
#define KORVEL_PACKAGE_INTERNAL_PROFILE_MEMBERS_H_

#include <cstddef>
#include <cstdint>

#include "package/internal/strict_reader.h"

namespace korvel_package::internal {

enum class ReportMember : std::size_t { Version, ClockHz, Tiles };
inline constexpr MemberNames<3> kReportMembers = member_names<ReportMember>({
    {ReportMember::Version, "version"},
    {ReportMember::ClockHz, "clock_hz"},
    {ReportMember::Tiles, "tiles"},
});

enum class TileMember : std::size_t { PhysicalTile, Samples };
inline constexpr MemberNames<2> kTileMembers = member_names<TileMember>({
    {TileMember::PhysicalTile, "physical_tile"},
    {TileMember::Samples, "samples"},
});

enum class SampleMember : std::size_t { StartCycle, EndCycle, Step };
inline constexpr MemberNames<3> kSampleMembers = member_names<SampleMember>({
    {SampleMember::StartCycle, "start_cycle"},
    {SampleMember::EndCycle, "end_cycle"},
    {SampleMember::Step, "step"},
});

enum class StepMember : std::size_t {
  Kind,
  LocalIndex,
  Phase,
  Epoch,
  Operation,
  Kernel,
  Metadata,
  ExchangeActivities,
  ExchangeEventCycles,
};
inline constexpr MemberNames<9> kStepMembers = member_names<StepMember>({
    {StepMember::Kind, "kind"},
    {StepMember::LocalIndex, "local_index"},
    {StepMember::Phase, "phase"},
    {StepMember::Epoch, "epoch"},
    {StepMember::Operation, "operation"},
    {StepMember::Kernel, "kernel"},
    {StepMember::Metadata, "metadata"},
    {StepMember::ExchangeActivities, "exchange_activities"},
    {StepMember::ExchangeEventCycles, "exchange_event_cycles"},
});

enum class MetadataMember : std::size_t { Name, Value };
inline constexpr MemberNames<2> kMetadataMembers = member_names<MetadataMember>({
    {MetadataMember::Name, "name"},
    {MetadataMember::Value, "value"},
});

enum class ActivityMember : std::size_t { Kind, StartCycle, EndCycle };
inline constexpr MemberNames<3> kActivityMembers = member_names<ActivityMember>({
    {ActivityMember::Kind, "kind"},
    {ActivityMember::StartCycle, "start_cycle"},
    {ActivityMember::EndCycle, "end_cycle"},
});

// What each object must hold.
inline constexpr std::uint32_t kRequiredReportMembers = member_bits(ReportMember::ClockHz, ReportMember::Tiles);
inline constexpr std::uint32_t kRequiredTileMembers = member_bits(TileMember::PhysicalTile, TileMember::Samples);
inline constexpr std::uint32_t kRequiredSampleMembers =
    member_bits(SampleMember::StartCycle, SampleMember::EndCycle, SampleMember::Step);
inline constexpr std::uint32_t kRequiredStepMembers = member_bits(StepMember::Kind);
inline constexpr std::uint32_t kRequiredMetadataMembers = member_bits(MetadataMember::Name, MetadataMember::Value);
inline constexpr std::uint32_t kRequiredActivityMembers =
    member_bits(ActivityMember::Kind, ActivityMember::StartCycle, ActivityMember::EndCycle);

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_PROFILE_MEMBERS_H_
