// korvel/profile.h
//
// Everything a caller of korvel::profile needs: the cycle arithmetic, the
// query (`Query`, `query`, `QueryReport`), query files and their words, the comparison of two
// runs (`compare_profiles`, `QueryComparison`) the warnings about odd but valid reports
// (`profile_warnings`), the calibration with its partial databases, and the timeline binning behind pictures. The query's stages (sample_filter.h, group_key.h,
// group_order.h) are public too but included only on demand.
#ifndef KORVEL_PROFILE_H_
#define KORVEL_PROFILE_H_

#include "korvel/package.h"
#include "korvel/profile/calibration.h"
#include "korvel/profile/calibration_partial.h"
#include "korvel/profile/calibration_store.h"
#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/cycle_origin.h"
#include "korvel/profile/profile_warnings.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_file.h"
#include "korvel/profile/query_members.h"
#include "korvel/profile/query_words.h"
#include "korvel/profile/query_diff.h"
#include "korvel/profile/timeline.h"

#endif  // KORVEL_PROFILE_H_
