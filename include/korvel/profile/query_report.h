// korvel/profile/query_report.h
//
// Kept for existing includes: `query`, `Query` and `QueryReport` are declared
// together in korvel/profile/query.h.
#ifndef KORVEL_PROFILE_QUERY_REPORT_H_
#define KORVEL_PROFILE_QUERY_REPORT_H_

#include "korvel/profile/query.h"

#endif  // KORVEL_PROFILE_QUERY_REPORT_H_
