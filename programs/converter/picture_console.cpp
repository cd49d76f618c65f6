/*
 * Turns one picture's running totals into increments: totals of 100, then 250, report 100, then
 * 150.
 */
#include "picture_console.h"

namespace ombrett {

void PictureProgress::updateCounters(std::int64_t bytesIn, std::int64_t bytesOut) {
  reports_.pictureCounted(bytesIn - bytesIn_, bytesOut - bytesOut_);
  bytesIn_ = bytesIn;
  bytesOut_ = bytesOut;
}

}  // namespace ombrett
