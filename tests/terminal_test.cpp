// The built program in a real terminal: a tmux pane of a fixed size, names
// typed with send-keys, the screen read back with capture-pane.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace ombrett {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

std::string shellOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char block[4096];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) output.append(block, got);
  pclose(pipe);
  return output;
}

// One tmux server of its own, with one pane running `command`.
class Pane {
 public:
  Pane(const std::string& command, int width, int height)
      : socket_("ombrett-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++)) {
    run("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " -s main '" + command + "'");
  }
  ~Pane() { run("kill-server"); }

  void type(const std::string& text) { run("send-keys -t main -l '" + text + "'"); }
  void key(const std::string& name) { run("send-keys -t main " + name); }
  void enter() { run("send-keys -t main Enter"); }
  void resize(int width, int height) {
    run("resize-window -t main -x " + std::to_string(width) + " -y " + std::to_string(height));
  }
  // The rows on screen; with `joined`, a row that wrapped is one.
  std::vector<std::string> screen(bool joined = false) {
    std::vector<std::string> rows;
    std::istringstream lines(
        shellOutput("tmux -L " + socket_ + " capture-pane -p " + (joined ? "-J " : "") + "-t main"));
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    return rows;
  }
  // Waits, ten seconds at most, until some row starts with `text`
  // (capture-pane drops the blanks at the end of a row).
  bool waitFor(const std::string& text) {
    return testing::eventually([&] {
      for (const auto& row : screen(true)) {
        if (row.rfind(text, 0) == 0) return true;
      }
      return false;
    });
  }

 private:
  void run(const std::string& arguments) {
    const std::string command = "tmux -L " + socket_ + " -f /dev/null " + arguments + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 && arguments != "kill-server") ADD_FAILURE() << command;
  }
  static inline int counter_ = 0;
  std::string socket_;
};

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("command -v tmux >/dev/null 2>&1"), 0) << "tmux is not installed (./setup.sh --tests)";
    std::mt19937 random(3);
    input = testing::randomBytes(100000, random);
    testing::writeFile(dir / "in.rgb", input);
    testing::writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
  }
  // The program in the test folder, the pane kept open after it ends.
  std::string program(const std::string& before = "", const std::string& after = "") const {
    return "cd " + dir.path().string() + " && " + before + testing::ombrettBinary() + "; echo EXIT=$?; " + after +
           "sleep 60";
  }
  // Names the named pipe slow.rgb as the input and out.idx as the output;
  // the program opens the pipe before its second prompt, and the opening
  // waits for the writing end returned.
  std::unique_ptr<testing::FifoFeed> typeNamesWithSlowInput(Pane& pane) {
    EXPECT_TRUE(pane.waitFor("Filename to load:"));
    pane.type("slow.rgb");
    pane.enter();
    auto feed = std::make_unique<testing::FifoFeed>(dir / "slow.rgb");
    EXPECT_TRUE(pane.waitFor("Filename to write:"));
    pane.type("out.idx");
    pane.enter();
    return feed;
  }
  void typeNames(Pane& pane, const std::string& load, const std::string& write) {
    ASSERT_TRUE(pane.waitFor("Filename to load:"));
    pane.type(load);
    pane.enter();
    ASSERT_TRUE(pane.waitFor("Filename to write:"));
    pane.type(write);
    pane.enter();
  }

  testing::TempDir dir;
  Bytes input;
};

std::vector<std::string> withBlankRows(std::vector<std::string> rows, std::size_t height) {
  rows.resize(height);
  return rows;
}

// The same screen whether the counters are rewritten in place or, on a
// terminal that cannot move its cursor, written once at the end.
TEST_F(Terminal, FinalScreenHasTheCountersBesideTheLabels) {
  for (const std::string environment : {"", "TERM=dumb ", "TERM=no-such-terminal "}) {
    SCOPED_TRACE(environment);
    Pane pane(program(environment), 80, 24);
    typeNames(pane, "in.rgb", "out.idx");
    ASSERT_TRUE(pane.waitFor("EXIT="));
    EXPECT_EQ(pane.screen(), withBlankRows({"Ombrett 1.00", "Filename to load: in.rgb", "Filename to write: out.idx",
                                            "", " In Byte: 100002", "Out Byte: 33334", "EXIT=0"},
                                           24));
    EXPECT_EQ(testing::readFile(dir / "out.idx"), testing::referenceConversion(input, testing::wellFormedPalette()));
  }
}

// Named on the command line: no banner and no prompts, the counters alone
// (on standard error when the indices go to standard output), or nothing
// with --quiet.
TEST_F(Terminal, NamedOnTheCommandLineTheCountersAlone) {
  const Bytes expected = testing::referenceConversion(input, testing::wellFormedPalette());
  for (const std::string arguments : {" in.rgb out.idx", " in.rgb - > out.idx", " --quiet in.rgb out.idx"}) {
    SCOPED_TRACE(arguments);
    Pane pane("cd " + dir.path().string() + " && " + testing::ombrettBinary() + arguments + "; echo EXIT=$?; sleep 60",
              80, 24);
    ASSERT_TRUE(pane.waitFor("EXIT="));
    const bool quiet = arguments.find("quiet") != std::string::npos;
    EXPECT_EQ(pane.screen(), quiet ? withBlankRows({"EXIT=0"}, 24)
                                   : withBlankRows({" In Byte: 100002", "Out Byte: 33334", "EXIT=0"}, 24));
    EXPECT_EQ(testing::readFile(dir / "out.idx"), expected);
  }
}

TEST_F(Terminal, RunStartedAtTheBottomOfAFullPane) {
  Pane pane(program("seq 30; "), 60, 10);
  typeNames(pane, "in.rgb", "out.idx");
  ASSERT_TRUE(pane.waitFor("EXIT="));
  EXPECT_EQ(pane.screen(),
            withBlankRows({"29", "30", "Ombrett 1.00", "Filename to load: in.rgb", "Filename to write: out.idx", "",
                           " In Byte: 100002", "Out Byte: 33334", "EXIT=0"},
                          10));
}

// A named pipe fed a chunk at a time: the counters stand beside their labels
// and grow while the conversion runs.
TEST_F(Terminal, LiveCountersGrowWhileTheInputArrives) {
  ASSERT_EQ(mkfifo((dir / "slow.rgb").c_str(), 0600), 0);
  Pane pane(program(), 80, 24);
  const auto feed = typeNamesWithSlowInput(pane);
  const Bytes chunk(input.begin(), input.begin() + 32766);
  for (int pass = 1; pass <= 3; ++pass) {
    feed->write(chunk);
    // Each pass shows its own counts beside the labels while the run goes on.
    const std::string in = " In Byte: " + std::to_string(pass * 32766);
    const std::string out = "Out Byte: " + std::to_string(pass * 10922);
    ASSERT_TRUE(testing::eventually([&] {
      const auto rows = pane.screen();
      return rows.size() > 5 && rows[4] == in && rows[5] == out;
    })) << in;
  }
  feed->close();
  ASSERT_TRUE(pane.waitFor("EXIT="));
  const auto rows = pane.screen();
  EXPECT_EQ(rows[4], " In Byte: " + std::to_string(3 * 32766));
  EXPECT_EQ(rows[5], "Out Byte: " + std::to_string(3 * 10922));
  EXPECT_EQ(rows[6], "EXIT=0");
}

#ifdef OMBRETT_LINE_EDITING
// Names reach the file system exactly as typed: letters of any script in a
// UTF-8 locale, Tab completion that inserts no quoting, and a leading "~/"
// expanded as the shell expands it.
TEST_F(Terminal, NamesAreOpenedExactlyAsTyped) {
  const Bytes expected = testing::referenceConversion(input, testing::wellFormedPalette());
  std::filesystem::create_directory(dir / "home");
  testing::writeFile(dir / "my file.rgb", input);
  testing::writeFile(dir / "home" / "athome.rgb", input);
  testing::writeFile(dir / "caf\xc3\xa9.rgb", input);
  const std::string locale = "LANG=C.UTF-8 HOME=" + (dir / "home").string() + " ";
  struct Case {
    std::string typed, completed, output;
  };
  const Case cases[] = {
      {"caf\xc3\xa9.r", "caf\xc3\xa9.rgb", "\xc3\xa9.idx"},
      {"my f", "my file.rgb", "caf\xc3\xa9.idx"},
      {"~/ath", "~/athome.rgb", "caf\xc3\xa9.rgb.idx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Pane pane(program(locale), 80, 24);
    ASSERT_TRUE(pane.waitFor("Filename to load:"));
    pane.type(c.typed);
    pane.key("Tab");
    ASSERT_TRUE(pane.waitFor("Filename to load: " + c.completed));
    pane.enter();
    ASSERT_TRUE(pane.waitFor("Filename to write:"));
    pane.type(c.output);
    pane.enter();
    ASSERT_TRUE(pane.waitFor("EXIT=0"));
    EXPECT_EQ(pane.screen()[2], "Filename to write: " + c.output);
    EXPECT_EQ(testing::readFile(dir / c.output), expected);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "my\\ file.rgb"));
}
#endif

#ifdef OMBRETT_LINE_EDITING
// An interactive shell in the pane, with job control.
std::string interactiveShell(const std::filesystem::path& folder) {
  return "cd " + folder.string() + " && PS1=\"$ \" exec bash --norc --noprofile -i";
}

// Ctrl-Z and fg at an edited prompt: the editor's mode is back, the prompt
// and the text typed so far are redrawn, and finishing the name opens the
// right file. During the run, the counters go on below what the shell wrote.
TEST_F(Terminal, StoppedAndContinued) {
  ASSERT_EQ(mkfifo((dir / "slow.rgb").c_str(), 0600), 0);
  Pane pane(interactiveShell(dir.path()), 80, 30);
  ASSERT_TRUE(pane.waitFor("$"));
  pane.type(testing::ombrettBinary());
  pane.enter();
  ASSERT_TRUE(pane.waitFor("Filename to load:"));
  pane.type("slow.r");
  ASSERT_TRUE(pane.waitFor("Filename to load: slow.r"));
  pane.key("C-z");
  ASSERT_TRUE(pane.waitFor("[1]+  Stopped"));
  pane.type("fg");
  pane.enter();
  // The prompt and the text typed so far are drawn again, below the lines
  // of the shell that continued the job.
  ASSERT_TRUE(testing::eventually([&] {
    const auto rows = pane.screen();
    const auto fg = std::find(rows.begin(), rows.end(), "$ fg");
    return rows.end() - fg >= 3 && fg[2] == "Filename to load: slow.r";
  }));
  pane.type("gb");
  pane.enter();
  testing::FifoFeed feed(dir / "slow.rgb");
  ASSERT_TRUE(pane.waitFor("Filename to write:"));
  pane.type("out.idx");
  pane.enter();
  feed.write(input, 0, 32766);
  ASSERT_TRUE(pane.waitFor(" In Byte: 32766"));
  pane.key("C-z");
  ASSERT_TRUE(testing::eventually([&] {
    const auto rows = pane.screen();
    return std::count_if(rows.begin(), rows.end(),
                         [](const std::string& row) { return row.starts_with("[1]+  Stopped"); }) == 2;
  }));
  pane.type("fg");
  pane.enter();
  feed.write(input, 32766);
  feed.close();
  ASSERT_TRUE(pane.waitFor("Out Byte: 33334"));

  const auto rows = pane.screen();
  const auto count = [&](const std::string& text) { return std::count(rows.begin(), rows.end(), text); };
  EXPECT_EQ(count("Filename to load: slow.rgb"), 1);  // the redrawn line, finished
  EXPECT_EQ(count("Filename to load: slow.r"), 1);    // the line as it stood when stopped
  // The last shell lines stand, and the counters continue on rows below them.
  const auto fg = std::find(rows.rbegin(), rows.rend(), "$ fg").base();
  ASSERT_NE(fg, rows.begin());
  ASSERT_GE(rows.end() - fg, 3);
  EXPECT_EQ(*fg, testing::ombrettBinary());  // the shell names the job it continues
  EXPECT_EQ(fg[1], " In Byte: 100002");
  EXPECT_EQ(fg[2], "Out Byte: 33334");
  // The counters stand before the output takes its name.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / "out.idx"); }));
  EXPECT_EQ(testing::readFile(dir / "out.idx"), testing::referenceConversion(input, testing::wellFormedPalette()));
}
#endif

// In a pane too narrow for a label and its counter, or one shrunk and
// widened during the run, the final counts stand beside the right labels.
TEST_F(Terminal, NarrowAndResizedPanes) {
  const auto finalRows = [](const std::vector<std::string>& rows) {
    const auto exit = std::find(rows.begin(), rows.end(), "EXIT=0");
    if (exit == rows.end() || exit - rows.begin() < 2) return std::vector<std::string>{};
    return std::vector<std::string>(exit - 2, exit);
  };
  const std::vector<std::string> expected{" In Byte: 100002", "Out Byte: 33334"};
  {
    // The line editor breaks a prompt wider than the pane over rows itself.
    Pane pane(program(), 12, 24);
    const auto prompts = [&] {
      const auto rows = pane.screen(true);
      return std::count_if(rows.begin(), rows.end(), [](const auto& row) { return row.starts_with("Filename to"); });
    };
    ASSERT_TRUE(testing::eventually([&] { return prompts() == 1; }));
    pane.type("in.rgb");
    pane.enter();
    ASSERT_TRUE(testing::eventually([&] { return prompts() == 2; }));
    pane.type("out.idx");
    pane.enter();
    ASSERT_TRUE(testing::eventually([&] { return !finalRows(pane.screen(true)).empty(); }));
    EXPECT_EQ(finalRows(pane.screen(true)), expected);
  }
  ASSERT_EQ(mkfifo((dir / "slow.rgb").c_str(), 0600), 0);
  Pane pane(program(), 80, 24);
  const auto feed = typeNamesWithSlowInput(pane);
  feed->write(input, 0, 32766);
  ASSERT_TRUE(pane.waitFor(" In Byte: 32766"));
  pane.resize(12, 24);
  feed->write(input, 32766, 32766);
  pane.resize(80, 24);
  feed->write(input, 65532);
  feed->close();
  ASSERT_TRUE(pane.waitFor("EXIT="));
  const auto rows = pane.screen(true);
  EXPECT_EQ(finalRows(rows), expected);
  for (const auto& row : rows) {
    if (row.starts_with("Out Byte: ")) {
      EXPECT_LE(std::stol(row.substr(10)), 33334) << row;
    }
  }
}

#ifdef OMBRETT_LINE_EDITING
// Tab completes a file name at either prompt: a unique match in place, a
// folder with its "/", and two candidates listed at a second Tab. The names
// completed are the ones opened, and the counters still land beside their
// labels however many rows the listing took.
TEST_F(Terminal, TabCompletesFileNames) {
  std::filesystem::create_directory(dir / "images");
  testing::writeFile(dir / "images" / "deep.rgb", input);
  testing::writeFile(dir / "scene-one.rgb", Bytes{1});
  testing::writeFile(dir / "scene-two.rgb", Bytes{2});
  Pane pane(program(), 80, 24);
  ASSERT_TRUE(pane.waitFor("Filename to load:"));
  pane.type("ima");
  pane.key("Tab");
  ASSERT_TRUE(pane.waitFor("Filename to load: images/"));
  pane.type("d");
  pane.key("Tab");
  ASSERT_TRUE(pane.waitFor("Filename to load: images/deep.rgb"));
  pane.key("Enter");
  ASSERT_TRUE(pane.waitFor("Filename to write:"));
  pane.type("sc");
  pane.key("Tab");
  ASSERT_TRUE(pane.waitFor("Filename to write: scene-"));
  pane.key("Tab");
  ASSERT_TRUE(pane.waitFor("scene-one.rgb"));
  pane.type("one.idx");
  pane.key("Enter");
  ASSERT_TRUE(pane.waitFor("EXIT="));

  const auto rows = pane.screen();
  ASSERT_GE(rows.size(), 9u);
  EXPECT_EQ(rows[0], "Ombrett 1.00");
  EXPECT_EQ(rows[1], "Filename to load: images/deep.rgb");
  EXPECT_EQ(rows[2], "Filename to write: scene-");
  EXPECT_NE(rows[3].find("scene-one.rgb"), std::string::npos);
  EXPECT_NE(rows[3].find("scene-two.rgb"), std::string::npos);
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 4, rows.begin() + 9),
            (std::vector<std::string>{"Filename to write: scene-one.idx", "", " In Byte: 100002", "Out Byte: 33334",
                                      "EXIT=0"}));
  EXPECT_EQ(testing::readFile(dir / "scene-one.idx"),
            testing::referenceConversion(input, testing::wellFormedPalette()));
  EXPECT_EQ(testing::readFile(dir / "scene-one.rgb"), Bytes{1});
}
#endif

// A terminal that nobody reads fills up and takes no more: a signal still
// ends the run within a second, cleaning up as ever.
TEST(StalledTerminal, ASignalStillEndsTheRunWithinASecond) {
  testing::TempDir dir;
  std::mt19937 random(8);
  const Bytes input = testing::randomBytes(100000, random);
  testing::writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
  testing::writeFile(dir / "out.idx", Bytes{1, 2, 3});
  ASSERT_EQ(mkfifo((dir / "slow.rgb").c_str(), 0600), 0);
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);

  setenv("OMBRETT", testing::ombrettBinary().c_str(), 1);
  const auto listing = testing::listFolder(dir.path());
  testing::Process process(dir.path(), "slow.rgb\nout.idx\n",
                           testing::Process::Command{{"/bin/sh", "-c", "TERM=xterm exec \"$OMBRETT\" >" + terminal}});
  testing::FifoFeed feed(dir / "slow.rgb");
  ASSERT_TRUE(testing::eventually([&] { return testing::listFolder(dir.path()).size() == listing.size() + 1; }));
  // Where the program waits: 0 for a read (of its input), 7 for a poll and
  // 1 for a write (to the terminal).
  const std::string syscall = "/proc/" + std::to_string(process.pid()) + "/syscall";
  const auto waitingIn = [&] {
    std::string text;
    testing::eventually([&] {
      const Bytes now = testing::readFile(syscall);
      text.assign(now.begin(), now.end());
      return text.starts_with("0 ") || text.starts_with("7 ") || text.starts_with("1 ");
    });
    return text.substr(0, 2);
  };
  // Fill the terminal to the brim and give the program a pass to paint,
  // until it waits on the terminal: the kernel may free a little room in the
  // terminal's buffer after it said it was full.
  const int slave = open(terminal.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const std::string filler(4096, 'x');
  for (int pass = 0; pass < 20 && waitingIn() == "0 "; ++pass) {
    while (::write(slave, filler.data(), filler.size()) > 0) {
    }
    feed.write(input, 0, 32766);
  }
  close(slave);
  ASSERT_NE(waitingIn(), "0 ");
  const auto start = std::chrono::steady_clock::now();
  process.signal(SIGTERM);
  const auto result = process.waitBounded();
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::allowed(1s));  // a second, allowed for the sanitizers
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_EQ(testing::listFolder(dir.path()), listing);
  EXPECT_EQ(testing::readFile(dir / "out.idx"), (Bytes{1, 2, 3}));
  close(master);
}

// The shell in the pane runs a trap of its own on Ctrl-C, so it lives on to
// tell how the program ended; the program gets the default handling, as a
// trap that runs a command is not inherited.
constexpr const char* SHELL_SURVIVES_CTRL_C = "trap : INT; ";

// Ctrl-C while the conversion waits for input: the cursor is left on a line
// of its own below the counters, the message stands there, the unfinished
// output is gone and the program has ended by SIGINT.
TEST_F(Terminal, CtrlCDuringTheConversion) {
  ASSERT_EQ(mkfifo((dir / "slow.rgb").c_str(), 0600), 0);
  testing::writeFile(dir / "out.idx", Bytes{1, 2, 3});
  const auto listing = testing::listFolder(dir.path());
  Pane pane(program(SHELL_SURVIVES_CTRL_C), 100, 24);
  const auto feed = typeNamesWithSlowInput(pane);
  feed->write(input, 0, 40000);
  ASSERT_TRUE(pane.waitFor(" In Byte: 32766"));
  pane.key("C-c");
  ASSERT_TRUE(pane.waitFor("EXIT="));
  // The message stands over the "^C" that the terminal echoed.
  EXPECT_EQ(pane.screen(),
            withBlankRows(
                {"Ombrett 1.00", "Filename to load: slow.rgb", "Filename to write: out.idx", "", " In Byte: 32766",
                 "Out Byte: 10922",
                 "ombrett: interrupted by SIGINT while converting 'slow.rgb'; 'out.idx' is left as it was", "EXIT=130"},
                24));
  EXPECT_EQ(testing::readFile(dir / "out.idx"), (Bytes{1, 2, 3}));
  EXPECT_EQ(testing::listFolder(dir.path()), listing);
}

// Ctrl-C at a prompt: the message goes on the next line, not after the
// prompt, and the terminal is back in its usual mode (echo, whole lines)
// although a line editor had it in a mode of its own.
TEST_F(Terminal, CtrlCAtThePrompt) {
  Pane pane(program(SHELL_SURVIVES_CTRL_C,
                    "stty -a | tr -s \"; \" \"\\n\" | grep -x -e -*echo -e -*icanon | tr \"\\n\" \" \"; echo; "),
            80, 24);
  ASSERT_TRUE(pane.waitFor("Filename to load:"));
  pane.type("in.r");
  // A Ctrl-C flushes what the terminal has not yet echoed: let it show first.
  ASSERT_TRUE(pane.waitFor("Filename to load: in.r"));
  pane.key("C-c");
  ASSERT_TRUE(pane.waitFor("EXIT="));
  // The terminal's modes come on the row after, once stty has run.
  ASSERT_TRUE(testing::eventually([&] {
    const auto rows = pane.screen();
    return rows.size() > 4 && !rows[4].empty();
  }));
#ifdef OMBRETT_LINE_EDITING
  const std::string typed = "Filename to load: in.r";  // the editor echoes no ^C
#else
  const std::string typed = "Filename to load: in.r^C";
#endif
  EXPECT_EQ(pane.screen(),
            withBlankRows({"Ombrett 1.00", typed, "ombrett: interrupted by SIGINT at the prompt 'Filename to load'",
                           "EXIT=130", "icanon echo"},
                          24));
  EXPECT_EQ(testing::listFolder(dir.path()), (std::vector<std::string>{"RGB.PAL", "in.rgb"}));
}

// A batch on a terminal shows its totals beside the two labels, and how
// many pictures are done of how many; a failure is told on its own line,
// the counters going on below it, and how many failed last.
TEST_F(Terminal, BatchShowsItsTotalsAndThePicturesDone) {
  std::filesystem::create_directory(dir / "out");
  testing::writeFile(dir / "b.rgb", Bytes(input.begin(), input.begin() + 1000));
  const std::string batch = "cd " + dir.path().string() + " && " + testing::ombrettBinary() + " -d out in.rgb b.rgb";
  {
    Pane pane(batch + "; echo EXIT=$?; sleep 60", 80, 24);
    ASSERT_TRUE(pane.waitFor("EXIT="));
    EXPECT_EQ(pane.screen(), withBlankRows({" In Byte: 101004", "Out Byte: 33668 (2 of 2 pictures)", "EXIT=0"}, 24));
  }
  Pane pane(batch + " missing.rgb; echo EXIT=$?; sleep 60", 80, 24);
  ASSERT_TRUE(pane.waitFor("EXIT="));
  std::vector<std::string> rows = pane.screen();
  rows.erase(std::find(rows.begin(), rows.end(), "EXIT=1") + 1, rows.end());
  ASSERT_GE(rows.size(), 5u);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "ombrett: cannot open input 'missing.rgb': No such file or directory"),
            rows.end());
  EXPECT_EQ(std::vector<std::string>(rows.end() - 4, rows.end()),
            (std::vector<std::string>{" In Byte: 101004", "Out Byte: 33668 (3 of 3 pictures)",
                                      "ombrett: 1 of 3 pictures failed", "EXIT=1"}));
}

}  // namespace
}  // namespace ombrett
