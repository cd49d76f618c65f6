// Outside text as messages and the console show it: never able to move the
// cursor or recolour the terminal of whoever reads it, and never so long
// that a message stops being one line.
#pragma once

#include <string>
#include <string_view>

namespace ombrett {

// Control bytes (C0, DEL, and C1 in UTF-8) and bytes that are not UTF-8 as
// \xNN, letters of every script as they are.
std::string shown(std::string_view text);
// The same cut with a marker after a few hundred bytes.
std::string shownShort(std::string_view text);
// A file name as messages show it: shownShort, in single quotes.
std::string quoted(std::string_view name);

}  // namespace ombrett
