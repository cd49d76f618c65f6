#include "services/line_editor.h"

#ifdef OMBRETT_LINE_EDITING
#include <editline/readline.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "services/interruption.h"
#endif

namespace ombrett {

#ifdef OMBRETT_LINE_EDITING

bool lineEditingAvailable() { return true; }

std::optional<std::string> readEditedLine(const std::string& prompt) {
  static const bool initialised = [] {
    rl_readline_name = "ombrett";
    // A completed file name is used as it stands: no blank after it (a
    // folder still gets its "/").
    rl_completion_append_character = '\0';
    // The editor's own signal handlers would pass a signal on to the whole
    // process group, the calling script included; ours put the terminal
    // back instead.
    rl_catch_signals = 0;
    return rl_initialize() == 0;
  }();
  (void)initialised;
  // Nothing typed here is added to a history, and no history file is
  // written.
  termios before;
  const bool terminal = tcgetattr(STDIN_FILENO, &before) == 0;
  if (terminal) interruption::setTerminalMode(before);
  char* line = readline(prompt.c_str());
  if (terminal) interruption::endTerminalMode();
  if (line == nullptr) return std::nullopt;
  std::string text(line);
  std::free(line);
  return text;
}

#else

bool lineEditingAvailable() { return false; }

std::optional<std::string> readEditedLine(const std::string&) { return std::nullopt; }

#endif

}  // namespace ombrett
