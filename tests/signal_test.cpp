// Signals that end a run: which signals the system ends a process by is
// asked of the system itself, and each of them, sent mid-conversion, must
// clean up and end the run by that same signal. A run whose reader has gone
// ends by SIGPIPE, quietly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "interruption.h"
#include "test_support.h"

namespace ombrett {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::listFolder;
using testing::readFile;
using testing::writeFile;

void withoutCoreDumps() {
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
}

// The signal's default action, and the signal let through, in this process
// and so in the ones it starts.
bool defaultAndUnblocked(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, nullptr) != 0) return false;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  return sigprocmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

// Whether the system's default action for `signal` ends a process: a child
// with that default is sent it. A signal that cannot be given a disposition
// (SIGKILL, SIGSTOP, those the C library keeps) is not one a program can
// handle; one that stops the child leaves it stopped, to be killed.
bool endsAProcessByDefault(int signal) {
  const pid_t child = fork();
  if (child == 0) {
    withoutCoreDumps();
    if (!defaultAndUnblocked(signal)) _exit(2);
    raise(signal);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, WUNTRACED);
  if (WIFSTOPPED(status)) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return false;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// What the program must handle: every signal of the system's range that ends
// a process by default, less SIGPIPE and SIGXFSZ, which it ignores.
std::vector<int> endingSignals() {
  std::vector<int> signals;
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    if (signal != SIGPIPE && signal != SIGXFSZ && endsAProcessByDefault(signal)) signals.push_back(signal);
  }
  return signals;
}

// The system's name of the signal, the real-time ones counted from SIGRTMIN.
std::string nameOf(int signal) {
  if (signal == SIGRTMIN) return "SIGRTMIN";
  if (signal > SIGRTMIN) return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// Whether the process ends within `bound`; it is left to be reaped.
bool endsWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

class EndingSignal : public ::testing::TestWithParam<int>, protected testing::PictureFolder {
 protected:
  EndingSignal() : PictureFolder(23) {}
  void SetUp() override {
    withoutCoreDumps();
    ASSERT_TRUE(defaultAndUnblocked(GetParam())) << "the run starts with the signal's default";
    ASSERT_EQ(mkfifo((dir / "slow.rgb").c_str(), 0600), 0);
    writeFile(dir / "out.idx", old);
  }
  const Bytes old{9, 8, 7, 6};
};

// Sent while the conversion waits for input, into an existing output or a
// new one: the temporary file is removed, the old output is left or no file
// is made, one line names the signal, and the run ends by it at once.
TEST_P(EndingSignal, EndsTheRunCleanlyBySameSignal) {
  const int signal = GetParam();
  for (const std::string output : {"out.idx", "new.idx"}) {
    SCOPED_TRACE(nameOf(signal) + " " + output);
    const auto listing = listFolder(dir.path());
    testing::Process process(dir.path(), "slow.rgb\n" + output + "\n");
    testing::FifoFeed feed(dir / "slow.rgb");
    feed.write(input, 0, 40000);  // one whole chunk, then the pipe goes quiet
    // Converting: the labels' empty line is out, and the temporary file is there.
    ASSERT_TRUE(testing::eventually([&] {
      return process.out().find("\n\n") != std::string::npos && listFolder(dir.path()).size() == listing.size() + 1;
    }));
    process.signal(signal);
    EXPECT_TRUE(endsWithin(process.pid(), testing::allowed(2s)));
    const auto result = process.waitBounded();
    EXPECT_EQ(result.status, 128 + signal);
    const std::string outcome = output == "out.idx" ? "'out.idx' is left as it was" : "no file 'new.idx' was made";
    EXPECT_EQ(result.err,
              "ombrett: interrupted by " + nameOf(signal) + " while converting 'slow.rgb'; " + outcome + "\n");
    EXPECT_EQ(listFolder(dir.path()), listing);
    EXPECT_EQ(readFile(dir / "out.idx"), old);
  }
}

INSTANTIATE_TEST_SUITE_P(System, EndingSignal, ::testing::ValuesIn(endingSignals()),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string name = nameOf(info.param);
                           for (char& c : name) {
                             if (c == '+') c = '_';
                           }
                           return name;
                         });

// A run whose reader has gone ends as any filter does there: by SIGPIPE
// although the program ignores it and it is held, with nothing said, the
// unfinished file removed, and the terminal back in the mode it had before
// the line editor took it.
TEST(BrokenPipe, EndsBySigpipeQuietlyAndPutsBackWhatItHeld) {
  testing::TempDir dir;
  const std::filesystem::path unfinished = dir / ".ombrett-unfinished";
  writeFile(unfinished, Bytes{1, 2, 3});
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(terminal, &before), 0);
  int errors[2];
  ASSERT_EQ(pipe(errors), 0);

  const pid_t child = fork();
  if (child == 0) {
    dup2(terminal, STDIN_FILENO);
    dup2(errors[1], STDERR_FILENO);
    interruption::install(-1, false);
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    sigprocmask(SIG_BLOCK, &brokenPipe, nullptr);
    interruption::setUnfinishedFile(unfinished.string());
    termios editorMode = before;
    cfmakeraw(&editorMode);
    tcsetattr(STDIN_FILENO, TCSANOW, &editorMode);
    interruption::beginEditing(before);
    interruption::endByBrokenPipe();
  }
  close(errors[1]);
  ASSERT_TRUE(endsWithin(child, 2s));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
  std::string said;
  char block[256];
  for (ssize_t got; (got = read(errors[0], block, sizeof block)) > 0;)
    said.append(block, static_cast<std::size_t>(got));
  EXPECT_EQ(said, "");
  EXPECT_FALSE(std::filesystem::exists(unfinished));
  termios after{};
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  close(errors[0]);
  close(terminal);
  close(master);
}

}  // namespace
}  // namespace ombrett
