#include "errors.h"

#include <cstring>

#include "text.h"

namespace ombrett {

std::string reason(int errorNumber) {
  // The GNU strerror_r: it fills the buffer or returns a text of its own,
  // and unlike strerror never shares a buffer between threads.
  char buffer[256];
  return strerror_r(errorNumber, buffer, sizeof buffer);
}

SystemError systemError(std::string_view what, std::string_view name, int errorNumber) {
  return SystemError(std::string(what) + " " + quoted(name) + ": " + reason(errorNumber), errorNumber);
}

}  // namespace ombrett
