#include "interruption.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "errors.h"

namespace ombrett::interruption {
namespace {

constexpr std::size_t TEXT_BYTES = 8192;
// How long the handler waits for a terminal to take its few bytes.
constexpr int DRAIN_WAIT_MS = 200;

// How long the handler waits, at most, for a change of the unfinished
// files begun on another thread: a file system may be slow, never stuck.
constexpr int CHANGE_WAIT_MS = 2000;

// An output's unfinished file and what is said of a file kept.
struct Slot {
  std::atomic<bool> taken;
  char path[TEXT_BYTES];
  char kept[TEXT_BYTES];
};
Slot slots[MOST_UNFINISHED_FILES];
// Changes of the slots under way on any thread, and whether the process is
// ending: a change begins only while it is not (see FilesChanging).
std::atomic<int> changing{0};
std::atomic<int> ending{0};
thread_local int changeDepth = 0;
// A batch's pictures, and those whose output stands complete.
std::atomic<int> batchPictures{0};
std::atomic<int> picturesComplete{0};

char message[TEXT_BYTES];
char messageOnceComplete[TEXT_BYTES];
char consoleRemainder[64];
volatile sig_atomic_t lineOpen = 0;
volatile sig_atomic_t disturbed = 0;
int consoleFd = -1;
bool consoleIsTerminal = false;

volatile sig_atomic_t editing = 0;
termios terminalBefore;
termios editorMode;
volatile sig_atomic_t haveEditorMode = 0;
// Set by SIGCONT while editing; the self-pipe wakes the editor's wait.
volatile sig_atomic_t continuedWhileEditing = 0;
int wakeRead = -1;
int wakeWrite = -1;

// The signals handled, and their names for the message: filled before any
// handler goes in, and only read by the handlers.
constexpr std::size_t NAME_BYTES = 24;
char signalNames[NSIG][NAME_BYTES];
sigset_t handlerMask;

// Whether the default action of `signal` ends the process (terminate, or
// dump core). The others are ignored, stop or continue the process, and
// SIGKILL cannot be caught.
bool endsByDefault(int signal) {
  switch (signal) {
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGSTOP:
    case SIGKILL:
      return false;
    default:
      return true;
  }
}

struct SignalTable {
  sigset_t ending;  // handled by ending the run
  sigset_t all;     // those, and the job-control and resizing ones
};

// Every signal of the system's range that ends the process by default, less
// the two ignored and those the C library keeps for itself (which it does not
// let into a set).
SignalTable listSignals() {
  SignalTable table;
  sigemptyset(&table.ending);
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    if (endsByDefault(signal) && signal != SIGPIPE && signal != SIGXFSZ) sigaddset(&table.ending, signal);
  }
  table.all = table.ending;
  sigaddset(&table.all, SIGTSTP);
  sigaddset(&table.all, SIGCONT);
  sigaddset(&table.all, SIGWINCH);
  return table;
}

const SignalTable& signalTable() {
  static const SignalTable table = listSignals();
  return table;
}

// "SIGINT", "SIGRTMIN+3": made before the handlers go in, as neither
// sigabbrev_np nor snprintf may be called in one.
void nameSignals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    char* name = signalNames[signal];
    const char* abbreviation = sigabbrev_np(signal);
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
      const int above = signal - SIGRTMIN;
      if (above == 0)
        std::snprintf(name, NAME_BYTES, "SIGRTMIN");
      else
        std::snprintf(name, NAME_BYTES, "SIGRTMIN+%d", above);
    } else if (abbreviation != nullptr) {
      std::snprintf(name, NAME_BYTES, "SIG%s", abbreviation);
    }
  }
}

const char* nameOf(int signal) {
  return signal > 0 && signal < NSIG && signalNames[signal][0] != '\0' ? signalNames[signal] : "a signal";
}

// Writes what the descriptor takes within a short wait; a terminal that does
// not drain gets nothing more, so the handler never blocks on it.
bool say(int fd, const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0) {
    pollfd ready{fd, POLLOUT, 0};
    if (poll(&ready, 1, DRAIN_WAIT_MS) <= 0 || !(ready.revents & POLLOUT)) return false;
    const ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

// No slot changes after this; one begun on another thread is waited for.
void removeUnfinishedFiles() {
  ending.store(1);
  for (int waited = 0; changing.load() != 0 && waited < CHANGE_WAIT_MS; ++waited) {
    const timespec step{0, 1'000'000};
    nanosleep(&step, nullptr);
  }
  for (const Slot& slot : slots) {
    if (slot.path[0] != '\0') unlink(slot.path);
  }
}

// A count in decimal, into `into`, which has room for any int.
const char* decimal(int value, char (&into)[16]) {
  char* at = into + sizeof into - 1;
  *at = '\0';
  do {
    *--at = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && at > into);
  return at;
}

// After "interrupted by SIGINT": a batch's pictures complete, and any file
// kept; a single run's message.
void sayWhatWasInterrupted() {
  const int pictures = batchPictures.load();
  if (pictures == 0) {
    if (message[0] != '\0') say(STDERR_FILENO, " ") && say(STDERR_FILENO, message);
    return;
  }
  char complete[16], total[16];
  const int done = picturesComplete.load();
  say(STDERR_FILENO, " after ") && say(STDERR_FILENO, decimal(done, complete)) && say(STDERR_FILENO, " of ") &&
      say(STDERR_FILENO, decimal(pictures, total)) && say(STDERR_FILENO, " pictures") &&
      (done == 0 || say(STDERR_FILENO, "; those are complete"));
  for (const Slot& slot : slots) {
    if (slot.kept[0] != '\0') say(STDERR_FILENO, "; ") && say(STDERR_FILENO, slot.kept);
  }
}

void onEnding(int signal) {
  if (editing) tcsetattr(STDIN_FILENO, TCSANOW, &terminalBefore);
  removeUnfinishedFiles();
  const bool consoleDrains = consoleFd >= 0 && say(consoleFd, consoleRemainder);
  // After a prompt the message goes on a line of its own. Otherwise the
  // cursor is at the start of an empty line, where a terminal may have
  // echoed "^C": the message is written over that.
  if (consoleDrains && lineOpen) {
    say(consoleFd, "\n");
  } else if (consoleDrains && consoleIsTerminal) {
    say(consoleFd, "\r");
  }
  if (say(STDERR_FILENO, "ombrett: interrupted by ") && say(STDERR_FILENO, nameOf(signal))) {
    sayWhatWasInterrupted();
    say(STDERR_FILENO, "\n");
  }
  // The default action, raised again once this handler returns: the process
  // ends by the signal it was sent.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

void install(int signal, void (*handler)(int), const sigset_t& mask) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = mask;
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

// Ctrl-Z: the terminal goes back to the mode the shell expects, then the
// process stops as it would have without this handler.
void onStop(int) {
  const int savedErrno = errno;
  if (editing) {
    haveEditorMode = tcgetattr(STDIN_FILENO, &editorMode) == 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &terminalBefore);
  }
  signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);
  // Continued: the handler goes back in for the next Ctrl-Z.
  install(SIGTSTP, onStop, handlerMask);
  errno = savedErrno;
}

// `fg`: the editor's mode goes back at once, so that what is typed is read
// as before the stop; its line is redrawn by the editor's wait, outside the
// handler, woken through the self-pipe.
void onContinue(int) {
  const int savedErrno = errno;
  if (editing && haveEditorMode) {
    tcsetattr(STDIN_FILENO, TCSANOW, &editorMode);
    continuedWhileEditing = 1;
    const char wake = 0;
    [[maybe_unused]] const ssize_t written = write(wakeWrite, &wake, 1);  // a full pipe wakes already
  }
  disturbed = 1;
  errno = savedErrno;
}

void onResize(int) { disturbed = 1; }

void copyText(char* into, std::size_t room, std::string_view text) {
  const SignalsHeld held;
  const std::size_t length = text.size() < room ? text.size() : 0;  // too long to keep: nothing
  if (length > 0) std::memcpy(into, text.data(), length);
  into[length] = '\0';
}

void drainWakes() {
  char bytes[64];
  while (read(wakeRead, bytes, sizeof bytes) > 0) {
  }
}

bool takeContinued() {
  if (!continuedWhileEditing) return false;
  continuedWhileEditing = 0;
  return true;
}

}  // namespace

void install(int console, bool terminal) {
  consoleFd = console;
  consoleIsTerminal = terminal;
  int wake[2];
  if (wakeRead < 0 && pipe2(wake, O_NONBLOCK | O_CLOEXEC) == 0) {
    wakeRead = wake[0];
    wakeWrite = wake[1];
  }
  nameSignals();
  const SignalTable& table = signalTable();
  handlerMask = table.all;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&table.ending, signal) != 1) continue;
    // A signal ignored from the start (a run under nohup, or in the
    // background of a script) stays ignored, as the caller asked.
    struct sigaction before {};
    sigaction(signal, nullptr, &before);
    if (before.sa_handler != SIG_IGN) install(signal, onEnding, handlerMask);
  }
  struct sigaction stopBefore {};
  sigaction(SIGTSTP, nullptr, &stopBefore);
  if (stopBefore.sa_handler != SIG_IGN) install(SIGTSTP, onStop, handlerMask);
  install(SIGCONT, onContinue, handlerMask);
  install(SIGWINCH, onResize, handlerMask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

UnfinishedFile::UnfinishedFile() : slot_(-1) {
  const FilesChanging changing;
  for (int slot = 0; slot < MOST_UNFINISHED_FILES; ++slot) {
    bool free = false;
    if (slots[slot].taken.compare_exchange_strong(free, true)) {
      slot_ = slot;
      return;
    }
  }
  throw Error("cannot write more than " + std::to_string(MOST_UNFINISHED_FILES) + " outputs at once");
}

UnfinishedFile::~UnfinishedFile() {
  const FilesChanging changing;
  Slot& slot = slots[slot_];
  slot.path[0] = '\0';
  slot.kept[0] = '\0';
  slot.taken.store(false);
}

void UnfinishedFile::set(const std::string& path) {
  const FilesChanging changing;
  copyText(slots[slot_].path, TEXT_BYTES, path);
}

void UnfinishedFile::tellKept(const std::string& text) {
  const FilesChanging changing;
  copyText(slots[slot_].kept, TEXT_BYTES, text);
  // A single run's message is the main thread's alone.
  if (batchPictures.load() == 0) copyText(message, TEXT_BYTES, text);
}

// Only the outermost holds and restores the signals: those within find
// them held already.
FilesChanging::FilesChanging() : outermost_(changeDepth++ == 0) {
  if (!outermost_) return;
  pthread_sigmask(SIG_BLOCK, &signalTable().all, &saved_);
  // Counted first, then the ending looked at: the handler sets the ending
  // first, then waits for the count, so one of the two always sees the other.
  changing.fetch_add(1);
  if (ending.load() == 0) return;
  changing.fetch_sub(1);
  // The process is ending by a signal that the main thread took: this
  // thread, its signals held, waits for the end.
  for (;;) pause();
}

FilesChanging::~FilesChanging() {
  --changeDepth;
  if (!outermost_) return;
  changing.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void setUnfinishedFile(const std::string& path) {
  static UnfinishedFile single;
  single.set(path);
}

void beginBatch(int pictures) { batchPictures.store(pictures); }
void setMessages(const std::string& whileRunning, const std::string& onceComplete) {
  if (batchPictures.load() > 0) return;
  copyText(message, TEXT_BYTES, whileRunning);
  copyText(messageOnceComplete, TEXT_BYTES, onceComplete);
}
std::pair<std::string, std::string> messages() { return {message, messageOnceComplete}; }

void markOutputComplete() {
  if (batchPictures.load() > 0) {
    picturesComplete.fetch_add(1);
    return;
  }
  const SignalsHeld held;
  std::memcpy(message, messageOnceComplete, TEXT_BYTES);
}
void setLineOpen(bool open) { lineOpen = open; }
void setConsoleRemainder(std::string_view bytes) { copyText(consoleRemainder, sizeof consoleRemainder, bytes); }

void beginEditing(const termios& before) {
  const SignalsHeld held;
  terminalBefore = before;
  haveEditorMode = 0;
  continuedWhileEditing = 0;
  editing = 1;
}

void endEditing() {
  const SignalsHeld held;
  editing = 0;
}

Wake waitForInput(int fd) {
  for (;;) {
    if (takeContinued()) return Wake::CONTINUED;
    pollfd ready[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Wake::FAILED;
    }
    if (ready[1].revents != 0) {
      drainWakes();
      continue;
    }
    if (ready[0].revents != 0) return Wake::INPUT;  // input, or an end or error for the read to tell
  }
}

void endByBrokenPipe() {
  // The other signals are held: this is the ending, and it says nothing.
  pthread_sigmask(SIG_BLOCK, &signalTable().all, nullptr);
  if (editing) tcsetattr(STDIN_FILENO, TCSANOW, &terminalBefore);
  removeUnfinishedFiles();
  if (consoleFd >= 0) say(consoleFd, consoleRemainder);  // an escape sequence begun is ended
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &brokenPipe, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);  // not reached: the default action ends the process
}

bool takeDisturbed() {
  if (!disturbed) return false;
  disturbed = 0;
  return true;
}

// Within a change of files the signals are held already.
SignalsHeld::SignalsHeld() : within_(changeDepth > 0) {
  if (!within_) pthread_sigmask(SIG_BLOCK, &signalTable().all, &saved_);
}

SignalsHeld::~SignalsHeld() {
  if (!within_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace ombrett::interruption
