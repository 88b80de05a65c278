// korvel/profile.h
//
// Everything a caller of korvel::profile needs: the cycle arithmetic, the
// query (`Query`, `query`, `QueryReport`), the calibration and the timeline
// binning behind pictures.
#ifndef KORVEL_PROFILE_H_
#define KORVEL_PROFILE_H_

#include "korvel/package.h"
#include "korvel/profile/calibration.h"
#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/cycle_origin.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_report.h"
#include "korvel/profile/timeline.h"

#endif  // KORVEL_PROFILE_H_
