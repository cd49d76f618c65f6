// Typed lines with editing and file name completion (Tab), where the build
// has libedit; elsewhere the console reads plain lines.
#pragma once

#include <optional>
#include <string>

namespace ombrett {

// Whether lines can be edited here: the build has libedit and TERM names a
// terminal that the terminal database knows (an unknown one would only get
// the editor's warnings).
bool canEditLines();

// Shows the prompt and reads one edited line from the terminal, without its
// line end, which the editor has echoed. Nothing at end of input (Ctrl-D).
// Tab completes the file name that the whole line is, with no quoting: the
// line shows exactly the name that is opened.
std::optional<std::string> readEditedLine(const std::string& prompt);

// A leading "~" or "~user" as the shell expands it: the home folder of the
// user, or of the named user. Anything else is returned as it is.
std::string expandHome(const std::string& name);

}  // namespace ombrett
