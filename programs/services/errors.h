// How every failure travels: an Error whose text says what failed, on which
// file and why. The program's entry prints it after "ombrett: " and exits
// with status 1.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace ombrett {

// A failure the system reported, with its error number kept, so that a
// caller can say it again in words of its own.
struct SystemError : Error {
  SystemError(const std::string& text, int number) : Error(text), errorNumber(number) {}
  int errorNumber;
};

// The system's words for an error number; safe on any thread.
std::string reason(int errorNumber);
// "WHAT 'NAME': the system's reason for errorNumber".
SystemError systemError(std::string_view what, std::string_view name, int errorNumber);

}  // namespace ombrett
