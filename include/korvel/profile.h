// korvel/profile.h
//
// Everything a caller of korvel::profile needs: the cycle arithmetic, the
// query (`Query`, `query`, `QueryReport`), query files and their words, the
// warnings about odd but valid reports (`profile_warnings`), and the
// calibration. The query's stages (sample_filter.h, group_key.h,
// group_order.h) are public too but included only on demand.
#ifndef KORVEL_PROFILE_H_
#define KORVEL_PROFILE_H_

#include "korvel/package.h"
#include "korvel/profile/calibration.h"
#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/cycle_origin.h"
#include "korvel/profile/profile_warnings.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_file.h"
#include "korvel/profile/query_words.h"

#endif  // KORVEL_PROFILE_H_
