// The failure that the engine and the program throw: its text says what
// failed, on which file and why.
#pragma once

#include <stdexcept>

namespace ombrett {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace ombrett
