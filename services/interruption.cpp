#include "services/interruption.h"

#include <unistd.h>

#include <cstring>

namespace ombrett::interruption {
namespace {

constexpr int HANDLED[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t TEXT_BYTES = 8192;

char unfinishedFile[TEXT_BYTES];
char activity[TEXT_BYTES];
volatile sig_atomic_t lineOpen = 0;
bool onTerminal = false;  // standard output is a terminal
termios terminalBefore;
volatile sig_atomic_t restoreTerminal = 0;

const char* nameOf(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

void say(int fd, const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0) {
    const ssize_t written = write(fd, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

void onSignal(int signal) {
  if (restoreTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &terminalBefore);
  if (unfinishedFile[0] != '\0') unlink(unfinishedFile);
  // After a prompt the message goes on a line of its own. Otherwise the
  // cursor is at the start of an empty line, where a terminal may have
  // echoed "^C": the message is written over that.
  if (lineOpen) {
    say(STDOUT_FILENO, "\n");
  } else if (onTerminal) {
    say(STDOUT_FILENO, "\r");
  }
  say(STDERR_FILENO, "ombrett: interrupted by ");
  say(STDERR_FILENO, nameOf(signal));
  if (activity[0] != '\0') {
    say(STDERR_FILENO, " ");
    say(STDERR_FILENO, activity);
  }
  say(STDERR_FILENO, "\n");
  // The default action, raised again once this handler returns: the process
  // ends by the signal it was sent.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

void copyText(char* into, const std::string& text) {
  const Deferred deferred;
  if (text.size() >= TEXT_BYTES) {
    into[0] = '\0';  // too long to keep; nothing better to do with it
    return;
  }
  std::memcpy(into, text.c_str(), text.size() + 1);
}

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : HANDLED) sigaddset(&set, signal);
  return set;
}

}  // namespace

void install() {
  onTerminal = isatty(STDOUT_FILENO);
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_mask = handledSignals();  // one handler at a time
  for (int signal : HANDLED) {
    // A signal ignored from the start (a run under nohup, or in the
    // background of a script) stays ignored, as the caller asked.
    struct sigaction before {};
    sigaction(signal, nullptr, &before);
    if (before.sa_handler != SIG_IGN) sigaction(signal, &action, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

void setUnfinishedFile(const std::string& path) { copyText(unfinishedFile, path); }
void setActivity(const std::string& text) { copyText(activity, text); }
void setLineOpen(bool open) { lineOpen = open; }

void setTerminalMode(const termios& before) {
  const Deferred deferred;
  terminalBefore = before;
  restoreTerminal = 1;
}

void endTerminalMode() { restoreTerminal = 0; }

Deferred::Deferred() {
  const sigset_t set = handledSignals();
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

Deferred::~Deferred() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace ombrett::interruption
