#include "services/line_editor.h"

#ifdef OMBRETT_LINE_EDITING
#include <editline/readline.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "services/interruption.h"
#endif

namespace ombrett {

#ifdef OMBRETT_LINE_EDITING

namespace {

// The editor's file name matches, a folder's with a "/" after it, so that
// the next Tab goes on into the folder.
char* completeFileName(const char* text, int state) {
  char* match = rl_filename_completion_function(text, state);
  struct stat status;
  if (match == nullptr || stat(match, &status) != 0 || !S_ISDIR(status.st_mode)) return match;
  const std::size_t length = std::strlen(match);
  if (length > 0 && match[length - 1] == '/') return match;
  char* withSlash = static_cast<char*>(std::realloc(match, length + 2));
  if (withSlash == nullptr) return match;
  withSlash[length] = '/';
  withSlash[length + 1] = '\0';
  return withSlash;
}

}  // namespace

bool lineEditingAvailable() { return true; }

std::optional<std::string> readEditedLine(const std::string& prompt) {
  static const bool initialised = [] {
    rl_readline_name = "ombrett";
    // A completed file name is used as it stands: no blank after it.
    rl_completion_append_character = '\0';
    rl_completion_entry_function = completeFileName;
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
