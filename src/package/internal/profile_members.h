// package/internal/profile_members.h
//
// Internal to korvel (target korvel_internal, not installed). The member
// names of a tile document, in the order korvel writes them, shared by the
// strict decoder and the plain-tile decoder.
#ifndef KORVEL_PACKAGE_INTERNAL_PROFILE_MEMBERS_H_
#define KORVEL_PACKAGE_INTERNAL_PROFILE_MEMBERS_H_

#include "package/internal/strict_reader.h"

namespace korvel_package::internal {

inline constexpr MemberNames<2> kTileMembers{"physical_tile", "samples"};
inline constexpr MemberNames<3> kSampleMembers{"start_cycle", "end_cycle", "step"};
inline constexpr MemberNames<9> kStepMembers{"kind",          "local_index", "phase",
                                             "epoch",         "operation",   "kernel",
                                             "metadata",      "exchange_activities",
                                             "exchange_event_cycles"};
inline constexpr MemberNames<2> kMetadataMembers{"name", "value"};
inline constexpr MemberNames<3> kActivityMembers{"kind", "start_cycle", "end_cycle"};

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_PROFILE_MEMBERS_H_
