// The recurrence rules of qsubmit's --every, as words ("3 hours", "week on mon,fri",
// "month on the last weekday", "year on 29 feb"), turned into the job's recurrence kind (the
// flags bits 0x7F0000) and its recurrence value.
#pragma once

#include <string>

#include "platform/types.h"

namespace qsubmit {

struct Recurrence {
  DWORD flags = 0;  // one of the seven recurrence kinds
  DWORD value = 0;  // N, M, D and Y packed in their bytes
};

// Reads `rule` (words separated by blanks, letters in any case):
//   hour | N hours | day | N days            every N hours or days (N 1 to 99)
//   [N] week[s] on DAYS                       on the weekdays DAYS (sun,mon,...) every N weeks
//   [M] month[s] on day D                     on day D (1 to 31) every M months
//   [M] month[s] on the ORDINAL KIND          on the first..fourth or last KIND of the month
//   year on D MONTH                           on day D of MONTH (jan..dec) every year
//   year on the ORDINAL KIND of MONTH
// KIND is a weekday, "weekday" (Monday to Friday), "weekend-day" or "day". Throws
// tools::UsageProblem naming what is wrong.
Recurrence ParseRecurrence(const std::string& rule);

}  // namespace qsubmit
