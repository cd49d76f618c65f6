#include "services/interruption.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ombrett::interruption {
namespace {

struct Ending {
  int signal;
  const char* name;
};
constexpr Ending ENDING[] = {
    {SIGINT, "SIGINT"},     {SIGTERM, "SIGTERM"},     {SIGHUP, "SIGHUP"},     {SIGQUIT, "SIGQUIT"},
    {SIGUSR1, "SIGUSR1"},   {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"},   {SIGXCPU, "SIGXCPU"},
    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},   {SIGABRT, "SIGABRT"},
};
constexpr std::size_t TEXT_BYTES = 8192;
// How long the handler waits for a terminal to take its few bytes.
constexpr int DRAIN_WAIT_MS = 200;

char unfinishedFile[TEXT_BYTES];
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
void (*redrawLine)() = nullptr;

const char* nameOf(int signal) {
  for (const Ending& ending : ENDING) {
    if (ending.signal == signal) return ending.name;
  }
  return "a signal";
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

void onEnding(int signal) {
  if (editing) tcsetattr(STDIN_FILENO, TCSANOW, &terminalBefore);
  if (unfinishedFile[0] != '\0') unlink(unfinishedFile);
  bool consoleDrains = consoleFd >= 0 && say(consoleFd, consoleRemainder);
  // After a prompt the message goes on a line of its own. Otherwise the
  // cursor is at the start of an empty line, where a terminal may have
  // echoed "^C": the message is written over that.
  if (consoleDrains && lineOpen) {
    consoleDrains = say(consoleFd, "\n");
  } else if (consoleDrains && consoleIsTerminal) {
    consoleDrains = say(consoleFd, "\r");
  }
  if (say(STDERR_FILENO, "ombrett: interrupted by ") && say(STDERR_FILENO, nameOf(signal))) {
    if (message[0] != '\0') say(STDERR_FILENO, " ") && say(STDERR_FILENO, message);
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

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const Ending& ending : ENDING) sigaddset(&set, ending.signal);
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  sigaddset(&set, SIGWINCH);
  return set;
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
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);
  // Continued: the handler goes back in for the next Ctrl-Z.
  install(SIGTSTP, onStop, handledSignals());
  errno = savedErrno;
}

void onContinue(int) {
  const int savedErrno = errno;
  if (editing && haveEditorMode) {
    tcsetattr(STDIN_FILENO, TCSANOW, &editorMode);
    if (redrawLine != nullptr) redrawLine();
  }
  disturbed = 1;
  errno = savedErrno;
}

void onResize(int) { disturbed = 1; }

void copyText(char* into, std::size_t room, std::string_view text) {
  const Deferred deferred;
  const std::size_t length = text.size() < room ? text.size() : 0;  // too long to keep: nothing
  if (length > 0) std::memcpy(into, text.data(), length);
  into[length] = '\0';
}

}  // namespace

void install(int console, bool terminal) {
  consoleFd = console;
  consoleIsTerminal = terminal;
  const sigset_t all = handledSignals();
  for (const Ending& ending : ENDING) {
    // A signal ignored from the start (a run under nohup, or in the
    // background of a script) stays ignored, as the caller asked.
    struct sigaction before {};
    sigaction(ending.signal, nullptr, &before);
    if (before.sa_handler != SIG_IGN) install(ending.signal, onEnding, all);
  }
  struct sigaction stopBefore {};
  sigaction(SIGTSTP, nullptr, &stopBefore);
  if (stopBefore.sa_handler != SIG_IGN) install(SIGTSTP, onStop, all);
  install(SIGCONT, onContinue, all);
  install(SIGWINCH, onResize, all);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

void setUnfinishedFile(const std::string& path) { copyText(unfinishedFile, TEXT_BYTES, path); }
void setMessages(const std::string& whileRunning, const std::string& onceComplete) {
  copyText(message, TEXT_BYTES, whileRunning);
  copyText(messageOnceComplete, TEXT_BYTES, onceComplete);
}
void setMessageWhileRunning(const std::string& whileRunning) { copyText(message, TEXT_BYTES, whileRunning); }

void markOutputComplete() {
  const Deferred deferred;
  std::memcpy(message, messageOnceComplete, TEXT_BYTES);
}
void setLineOpen(bool open) { lineOpen = open; }
void setConsoleRemainder(std::string_view bytes) { copyText(consoleRemainder, sizeof consoleRemainder, bytes); }

void beginEditing(const termios& before, void (*redraw)()) {
  const Deferred deferred;
  terminalBefore = before;
  redrawLine = redraw;
  haveEditorMode = 0;
  editing = 1;
}

void endEditing() {
  const Deferred deferred;
  editing = 0;
}

bool takeDisturbed() {
  if (!disturbed) return false;
  disturbed = 0;
  return true;
}

Deferred::Deferred() {
  const sigset_t set = handledSignals();
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

Deferred::~Deferred() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace ombrett::interruption
