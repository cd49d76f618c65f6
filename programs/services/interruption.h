// What happens when a signal stops the run. For every catchable signal whose
// default is to end the process, the real-time ones too, the unfinished
// temporary file is removed, the terminal is put back, one line on standard
// error says what was interrupted, and the program then ends by that same
// signal (those whose default dumps core keep their core dump), so its
// caller sees an interrupted run. The list comes from the system's range of
// signals, less those whose default is to ignore, stop or continue.
// SIGXFSZ is ignored, so a file-size limit is an ordinary write error, and
// SIGPIPE too, so a closed pipe is the program's own to handle.
//
// Job control and resizing: after Ctrl-Z and `fg` the line editor's mode is
// put back at once and its line redrawn by the editor's own read, and the
// console is told that whatever it painted may have moved.
//
// The handlers use async-signal-safe calls only, and never wait on a
// terminal that does not drain. What they need is kept here, in static
// storage, and changed only with the signals held.
//
// A batch writes several outputs at once, on threads of their own: each
// unfinished file has a slot of a fixed array, and the handler, on the main
// thread, waits for a change of any slot begun on another thread to end
// before it removes the files, so that none is made or renamed unseen.
#pragma once

#include <signal.h>
#include <termios.h>

#include <string>
#include <string_view>
#include <utility>

namespace ombrett::interruption {

// Installs the handlers. `consoleFd` is where the console is written, -1 for
// nowhere; `terminal` whether that is a terminal.
void install(int consoleFd, bool terminal);

// The most outputs unfinished at once; a batch converts fewer pictures at a time.
constexpr int MOST_UNFINISHED_FILES = 64;

// One output's slot among the unfinished files, held for the life of the
// object. Throws Error where every slot is taken.
class UnfinishedFile {
 public:
  UnfinishedFile();
  ~UnfinishedFile();
  UnfinishedFile(const UnfinishedFile&) = delete;
  UnfinishedFile& operator=(const UnfinishedFile&) = delete;
  // The file to remove on interruption; empty for none.
  void set(const std::string& path);
  // What the interruption says of a file that it keeps, such as "while
  // writing 'a.idx' in place; its new content is kept in '/t/.ombrett-x'";
  // empty for nothing. A single run says it instead of its message.
  void tellKept(const std::string& text);

 private:
  int slot_;
};

// Holds off the removal of unfinished files, on every thread, while a file
// is made, renamed or removed and its slot told, so that an interruption
// never misses a file that was just made nor removes one just renamed into
// place. Holds the signals too. Never held around a write that can block.
class FilesChanging {
 public:
  FilesChanging();
  ~FilesChanging();
  FilesChanging(const FilesChanging&) = delete;
  FilesChanging& operator=(const FilesChanging&) = delete;

 private:
  bool outermost_;
  sigset_t saved_;
};

// The unfinished file of a single run outside any output; empty for none.
void setUnfinishedFile(const std::string& path);
// From now on the interruption tells how many of `pictures` pictures were
// complete, counted by markOutputComplete(), instead of a single run's message.
void beginBatch(int pictures);
// What the message tells after "interrupted by SIGINT", such as "at the
// prompt 'Filename to load'": `whileRunning` until markOutputComplete(),
// `onceComplete` from then on; empty for nothing more. A single run's, on
// the main thread: once a batch has begun, its pictures tell nothing here.
void setMessages(const std::string& whileRunning, const std::string& onceComplete = "");
// The two messages as last set, on the thread that set them.
std::pair<std::string, std::string> messages();
// The new output now stands under its name. Called with the files'
// changes held off (FilesChanging), on any thread.
void markOutputComplete();
// Whether the cursor stands after text on its line (after a prompt).
void setLineOpen(bool open);
// Bytes of an escape sequence that a console write has begun and not ended;
// the handler sends them before its message, where the terminal drains.
void setConsoleRemainder(std::string_view bytes);

// While a line editor has the terminal in a mode of its own: the terminal's
// settings before it, put back on interruption and on Ctrl-Z. Ends with
// endEditing().
void beginEditing(const termios& before);
void endEditing();

// The editor's wait for a key: until `fd` has input, or until the process
// was continued after a stop while editing, when the editor's mode is back
// and its line must be redrawn (outside any handler).
enum class Wake { INPUT, CONTINUED, FAILED };
Wake waitForInput(int fd);

// Writing to a pipe whose reader has gone: removes the unfinished file,
// puts the terminal back if an editor has it, and ends the process by
// SIGPIPE, without a message, as any filter ends there.
[[noreturn]] void endByBrokenPipe();

// True once after the process was continued from a stop or the terminal was
// resized: what the console painted may have moved.
bool takeDisturbed();

// Holds the signals off for the life of the object: for a change that must
// not be cut in two, and while a thread is made, so that it starts with
// them held. Never held around a write that can block.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  bool within_;  // a FilesChanging of this thread holds them
  sigset_t saved_;
};

}  // namespace ombrett::interruption
