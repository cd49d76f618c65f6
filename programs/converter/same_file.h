// Whether two names lead to one file, as refusals of what would overwrite
// by mistake compare them.
#pragma once

#include <string>

#include "files.h"

namespace ombrett {

// A name as compared with another: "./a.idx" and "a.idx" are one path.
std::string samePathKey(const std::string& name);

// True where `a` and `b` are one path however spelled, one existing file
// whatever names reach it (links), or the one place where a file not made
// yet would be made.
bool leadToOneFile(Files& files, const std::string& a, const std::string& b);

}  // namespace ombrett
