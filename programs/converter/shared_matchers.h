// The nearest-entry matchers that the pictures of a batch share: the cells
// are the palette's, as costly to make for a sprite as for a photograph,
// so each is made once, by the first picture that needs it, while others
// that need it wait.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "nearest_matcher.h"
#include "palette_files.h"
#include "threads.h"

namespace ombrett {

class SharedMatchers {
 public:
  // Matchers are made on up to `count` of `threads`.
  SharedMatchers(Threads& threads, int count) : threads_(threads), count_(count) {}

  // The matcher for the palette, distance and cells `bits` a side, made if
  // there is none yet.
  std::shared_ptr<const NearestMatcher> matcher(const Palette& palette, Distance distance, int bits);

 private:
  struct Made {
    Palette palette;
    Distance distance;
    int bits;
    std::shared_ptr<const NearestMatcher> matcher;
  };
  Threads& threads_;
  const int count_;
  std::mutex mutex_;
  std::vector<Made> made_;
};

}  // namespace ombrett
