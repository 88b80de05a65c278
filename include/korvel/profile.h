// korvel/profile.h
//
// Everything a caller of korvel::profile needs: the cycle arithmetic, the
// query (`Query`, `query`, `QueryReport`), the comparison of two runs
// (`compare_profiles`, `QueryComparison`) and the calibration.
#ifndef KORVEL_PROFILE_H_
#define KORVEL_PROFILE_H_

#include "korvel/package.h"
#include "korvel/profile/calibration.h"
#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/cycle_origin.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_diff.h"
#include "korvel/profile/query_report.h"

#endif  // KORVEL_PROFILE_H_
