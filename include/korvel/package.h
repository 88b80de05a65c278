// korvel/package.h
//
// Everything a caller of korvel::package needs: the profile report records,
// `Result`, profile files and the synthetic profile generator.
#ifndef KORVEL_PACKAGE_H_
#define KORVEL_PACKAGE_H_

#include "korvel/package/profile_file.h"
#include "korvel/package/profile_report.h"
#include "korvel/package/result.h"
#include "korvel/package/synthetic_profile.h"

#endif  // KORVEL_PACKAGE_H_
