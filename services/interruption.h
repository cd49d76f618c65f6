// What happens when the run is stopped by SIGINT, SIGTERM or SIGHUP: the
// unfinished output file is removed, the cursor is put on a line of its own,
// one line on standard error says what was interrupted, and the program then
// ends by the same signal, so that its caller sees an interrupted run.
//
// The handler does all of this itself, with async-signal-safe calls only, so
// that a run blocked in a read or an open ends at once too. What it needs is
// kept here, in static storage, and changed only with the signals blocked.
#pragma once

#include <signal.h>
#include <termios.h>

#include <string>

namespace ombrett::interruption {

// Installs the handlers, and ignores SIGPIPE so that writing to a closed
// pipe is an error to report, not a silent death that leaves files behind.
void install();

// The unfinished file to remove on interruption; empty for none.
void setUnfinishedFile(const std::string& path);
// What the message tells after "interrupted by SIGINT", such as "at the
// prompt 'Filename to load'"; empty for nothing more.
void setActivity(const std::string& activity);
// Whether the cursor stands after text on its line (after a prompt).
void setLineOpen(bool open);
// While a line editor has the terminal in a mode of its own: the terminal's
// settings before, put back on interruption. Ends with endTerminalMode().
void setTerminalMode(const termios& before);
void endTerminalMode();

// Holds the signals off for the life of the object: for a write that must not
// be cut in two, or a change to the state above.
class Deferred {
 public:
  Deferred();
  ~Deferred();
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace ombrett::interruption
