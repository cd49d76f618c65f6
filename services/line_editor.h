// Typed lines with editing and file name completion (Tab), where the build
// has libedit; elsewhere the console reads plain lines.
#pragma once

#include <optional>
#include <string>

namespace ombrett {

// Whether this build can edit lines.
bool lineEditingAvailable();

// Shows the prompt and reads one edited line from the terminal, without its
// line end, which the editor has echoed. Nothing at end of input (Ctrl-D).
std::optional<std::string> readEditedLine(const std::string& prompt);

}  // namespace ombrett
