// korvel/package.h
//
// Everything a caller of korvel::package needs: the profile report records,
// `Result`, profile files, the synthetic profile generator and the words of
// step and exchange activity kinds.
#ifndef KORVEL_PACKAGE_H_
#define KORVEL_PACKAGE_H_

#include "korvel/package/profile_file.h"
#include "korvel/package/profile_report.h"
#include "korvel/package/result.h"
#include "korvel/package/synthetic_profile.h"
#include "korvel/package/words.h"

#endif  // KORVEL_PACKAGE_H_
