// Nothing of the user's lost: the output appears whole or not at all, an
// interrupted run cleans up and says so, pipes work, odd names and inputs
// give a clear error or a correct conversion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace ombrett {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::eventually;
using testing::FifoFeed;
using testing::listFolder;
using testing::Process;
using testing::readFile;
using testing::runOmbrett;
using testing::writeFile;
using namespace std::string_literals;

class Robustness : public ::testing::Test, protected testing::PictureFolder {
 protected:
  Robustness() : PictureFolder(17) { writeFile(dir / "out.idx", old); }
  fs::path makeFifo(const std::string& name) const {
    EXPECT_EQ(mkfifo((dir / name).c_str(), 0600), 0);
    return dir / name;
  }
  // The program has read its names and the palette: it is converting.
  static bool converting(const Process& process) { return process.out().find("\n\n") != std::string::npos; }

  const Bytes old{9, 8, 7, 6};
};

TEST_F(Robustness, FailureAfterTheConversionLeavesTheOldOutput) {
  // The output's name turns into a folder while the program runs, so that
  // putting the finished file in its place fails.
  const auto fifo = makeFifo("slow.rgb");
  Process process(dir.path(), "slow.rgb\nout.idx\n");
  FifoFeed feed(fifo);
  feed.write(input);
  ASSERT_TRUE(eventually([&] { return converting(process); }));
  fs::remove(dir / "out.idx");
  fs::create_directory(dir / "out.idx");
  feed.close();
  const auto result = process.wait();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("ombrett: cannot replace output 'out.idx': ", 0), 0u) << result.err;
  EXPECT_TRUE(fs::is_directory(dir / "out.idx"));
  EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"RGB.PAL", "in.rgb", "out.idx", "slow.rgb"}));
}

TEST_F(Robustness, NamedPipeInputFedInIrregularPieces) {
  const auto fifo = makeFifo("pipe.rgb");
  Process process(dir.path(), "pipe.rgb\nout.idx\n");
  FifoFeed feed(fifo);
  std::mt19937 random(1);
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t piece = 1 + random() % 5000;
    feed.write(input, at, piece);
    at += piece;
  }
  feed.close();
  EXPECT_EQ(process.wait().status, 0);
  EXPECT_EQ(readFile(dir / "out.idx"), expected(input));
}

TEST_F(Robustness, OutputsThatAreNotRegularFilesAreWrittenDirectly) {
  const auto fifo = makeFifo("out.fifo");
  auto received = std::async(std::launch::async, [fifo] { return testing::drainFifo(fifo); });
  EXPECT_EQ(runOmbrett(dir.path(), "in.rgb\nout.fifo\n").status, 0);
  EXPECT_EQ(received.get(), expected(input));

  const auto listing = listFolder(dir.path());
  EXPECT_EQ(runOmbrett(dir.path(), "in.rgb\n/dev/null\n").status, 0);
  EXPECT_EQ(listFolder(dir.path()), listing);
}

TEST_F(Robustness, SymbolicLinkOutputReplacesItsTargetAndStaysALink) {
  fs::create_symlink("out.idx", dir / "link.idx");
  ASSERT_EQ(runOmbrett(dir.path(), "in.rgb\nlink.idx\n").status, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "link.idx"));
  EXPECT_EQ(readFile(dir / "out.idx"), expected(input));
}

TEST_F(Robustness, NewOutputPermissionsFollowTheUmask) {
  for (const auto& [mask, mode] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {002, 0664}}) {
    const mode_t before = umask(mask);
    const auto result = runOmbrett(dir.path(), "in.rgb\nnew.idx\n");
    umask(before);
    ASSERT_EQ(result.status, 0);
    struct stat status;
    ASSERT_EQ(stat((dir / "new.idx").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode) << "umask " << mask;
    fs::remove(dir / "new.idx");
  }
}

TEST_F(Robustness, OddButValidNamesConvert) {
  for (const std::string name :
       {"with space.rgb", "quo'te\"s.rgb", "-dash.rgb", "n\xc3\xa4m\xc3\xa9.rgb", "$HOME.rgb"}) {
    SCOPED_TRACE(name);
    writeFile(dir / name, input);
    const auto result = runOmbrett(dir.path(), name + "\n" + name + ".idx\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / (name + ".idx")), expected(input));
  }
}

TEST_F(Robustness, HostileNamesGiveClearErrors) {
  const std::string longName(4000, 'a');
  // A name in a message is cut after 300 bytes, with its length.
  const std::string longShown = std::string(300, 'a') + "'... (4000 bytes)";
  writeFile(dir / "file", Bytes{1});
  struct Case {
    std::string names, message;
  };
  const Case cases[] = {
      {"\nout.idx\n", "cannot open input: no name was given at the prompt 'Filename to load'"},
      {"in.rgb\n\n", "cannot write output: no name was given at the prompt 'Filename to write'"},
      {longName + "\nout.idx\n", "cannot open input '" + longShown + ": File name too long"},
      {"in.rgb\n" + longName + "\n", "cannot create output '" + longShown + ": File name too long"},
      {"in.rgb\nfile/out.idx\n", "cannot create output 'file/out.idx': Not a directory"},
      {"in.rgb\0x\nout.idx\n"s, "the name at the prompt 'Filename to load' holds a NUL byte"},
  };
  for (const Case& c : cases) {
    const auto listing = listFolder(dir.path());
    const auto result = runOmbrett(dir.path(), c.names);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ombrett: " + c.message + "\n");
    EXPECT_EQ(listFolder(dir.path()), listing);
    EXPECT_EQ(readFile(dir / "out.idx"), old);
    EXPECT_EQ(readFile(dir / "in.rgb"), input);
  }
}

// What /proc tells of a running program.
std::string procText(int pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The number after `key` in /proc/PID/`name`, or -1.
std::int64_t procNumber(int pid, const std::string& name, const std::string& key) {
  const std::string text = procText(pid, name);
  const auto at = text.find(key);
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()));
}

// The program's descriptor open on `path`, or -1.
int descriptorOf(int pid, const fs::path& path) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    if (fs::read_symlink(entry.path(), ignored) == path) return std::stoi(entry.path().filename());
  }
  return -1;
}

// Whether the program's main thread sleeps in a write to descriptor `fd`.
// For a pipe that nobody reads it sleeps there until the reader reads: the
// program goes no further meanwhile.
bool sleepsWritingTo(int pid, int fd) {
  const std::string status = procText(pid, "stat");  // "pid (name) state ..."
  const auto close = status.rfind(')');
  if (close == std::string::npos || status.compare(close, 3, ") S") != 0) return false;
  std::istringstream syscall(procText(pid, "syscall"));  // "number first-argument ..."
  std::string number, first;
  syscall >> number >> first;
  return number == std::to_string(SYS_write) && !first.empty() && std::stoi(first, nullptr, 16) == fd;
}

// Another process shortens or lengthens the input while it is read. The
// program writes to a named pipe that the test leaves unread until the
// program is held in a write; then the input changes, at a known place of
// the reading, and the pipe is drained. The output is the conversion of what
// was read: all that had been read before a shortening to behind it, and
// otherwise everything up to the input's new end.
TEST_F(Robustness, InputChangingDuringTheRun) {
  enum class Change { SHORTENED_BEHIND_THE_READING, SHORTENED_AHEAD_OF_IT, LENGTHENED };
  struct Case {
    const char* what;
    std::size_t length;  // before the change
    Change change;
    std::size_t newLength;  // after it
  };
  // Under 4 MiB the input is read in order, in one pass after another; past
  // it, in blocks of 3 MiB on several threads where there are cores to
  // spare. An input of whole blocks that grows goes on only because its
  // length is asked afresh after each block.
  const Case cases[] = {
      {"in order, shortened behind the reading", 3'000'000, Change::SHORTENED_BEHIND_THE_READING, 100'000},
      {"in order, shortened ahead of the reading", 3'000'000, Change::SHORTENED_AHEAD_OF_IT, 2'000'001},
      {"in order, lengthened", 3'000'000, Change::LENGTHENED, 4'000'000},
      {"in blocks, shortened ahead of the reading", 8'000'000, Change::SHORTENED_AHEAD_OF_IT, 7'500'001},
      {"in blocks, lengthened", 3 * (3 << 20), Change::LENGTHENED, 10'000'000},
  };
  // Every input is a beginning of `content`, and so is every output of the
  // reference's: a pixel gives one entry under the example palette.
  std::mt19937 random(4);
  const Bytes content = testing::randomBytes(10'000'000, random);
  const Bytes converted = expected(Bytes(content.begin(), content.begin() + content.size() / 3 * 3));
  ASSERT_EQ(converted.size(), content.size() / 3);
  const auto expectedFor = [&](std::size_t length) {
    Bytes result(converted.begin(), converted.begin() + static_cast<std::ptrdiff_t>(length / 3));
    const Bytes last = expected(Bytes(content.begin() + static_cast<std::ptrdiff_t>(length / 3 * 3),
                                      content.begin() + static_cast<std::ptrdiff_t>(length)));
    result.insert(result.end(), last.begin(), last.end());
    return result;
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path input = dir / "changing.rgb";
    writeFile(input, Bytes(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(c.length)));
    fs::remove(dir / "out.fifo");
    const auto fifo = makeFifo("out.fifo");
    // Opened before the program, so that its opening for writing goes
    // through; read only once the input has changed.
    const int output = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(output, 0);
    Process process(dir.path(), "changing.rgb\nout.fifo\n");
    int outputFd = -1, inputFd = -1;
    ASSERT_TRUE(eventually([&] {
      outputFd = descriptorOf(process.pid(), fifo);
      inputFd = descriptorOf(process.pid(), input);
      return outputFd >= 0 && inputFd >= 0 && sleepsWritingTo(process.pid(), outputFd);
    })) << "the program never waited for its output to be read: descriptors "
        << inputFd << " and " << outputFd << ", " << procText(process.pid(), "stat")
        << procText(process.pid(), "syscall");
    // Held: all that it has read is in what it has read by any means.
    const std::int64_t allRead = procNumber(process.pid(), "io", "rchar: ");
    const std::int64_t readInOrder = procNumber(process.pid(), "fdinfo/" + std::to_string(inputFd), "pos:");
    ASSERT_GE(allRead, 0);
    std::size_t convertedLength = c.newLength;
    switch (c.change) {
      case Change::SHORTENED_BEHIND_THE_READING:
        // Read in order, so the input's position is how much was read.
        ASSERT_GT(readInOrder, static_cast<std::int64_t>(c.newLength));
        ASSERT_LT(readInOrder, static_cast<std::int64_t>(c.length));
        convertedLength = static_cast<std::size_t>(readInOrder);
        fs::resize_file(input, c.newLength);
        break;
      case Change::SHORTENED_AHEAD_OF_IT:
        ASSERT_LT(allRead, static_cast<std::int64_t>(c.newLength));
        fs::resize_file(input, c.newLength);
        break;
      case Change::LENGTHENED: {
        ASSERT_LT(allRead, static_cast<std::int64_t>(c.length));  // its end not yet reached
        std::ofstream file(input, std::ios::binary | std::ios::app);
        file.write(reinterpret_cast<const char*>(content.data() + c.length),
                   static_cast<std::streamsize>(c.newLength - c.length));
        ASSERT_TRUE(file.flush());
        break;
      }
    }

    Bytes received;
    std::vector<std::uint8_t> block(1 << 16);
    for (;;) {
      pollfd ready{output, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(testing::allowed(std::chrono::seconds(10)).count())) <= 0) break;
      const ssize_t got = read(output, block.data(), block.size());
      if (got <= 0) break;  // the program has closed its end
      received.insert(received.end(), block.begin(), block.begin() + got);
    }
    close(output);
    const auto result = process.waitBounded();
    ASSERT_EQ(result.status, 0) << result.err;
    const Bytes expectedOutput = expectedFor(convertedLength);
    ASSERT_EQ(received.size(), expectedOutput.size())
        << "read " << readInOrder << " in order, " << allRead << " in all";
    const auto wrong = std::mismatch(received.begin(), received.end(), expectedOutput.begin()).first;
    EXPECT_TRUE(wrong == received.end()) << "pixel " << wrong - received.begin() << " differs";
    const std::size_t pixels = (convertedLength + 2) / 3;
    EXPECT_TRUE(result.out.ends_with(" In Byte: " + std::to_string(3 * pixels) +
                                     "\nOut Byte: " + std::to_string(pixels) + "\n"))
        << result.out;
  }
}

// A large input is matched on several threads: an interruption still
// removes the temporary file, leaves the old output and ends the run by the
// signal, with the one message.
TEST_F(Robustness, AnInterruptDuringAThreadedRunCleansUp) {
  {
    std::ofstream big(dir / "big.rgb", std::ios::binary);
    big.seekp(2'000'000'000 - 1);  // sparse: read back as zeros at once
    big.put('\0');
  }
  const auto listing = listFolder(dir.path());
  Process process(dir.path(), "", {"big.rgb", "out.idx"});
  // Converting: the temporary file has begun to fill.
  ASSERT_TRUE(eventually([&] {
    for (const auto& name : listFolder(dir.path())) {
      if (name.starts_with(".ombrett-") && fs::file_size(dir / name) > 0) return true;
    }
    return false;
  }));
  process.signal(SIGTERM);
  const auto result = process.waitBounded();
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_EQ(result.err, "ombrett: interrupted by SIGTERM while converting 'big.rgb'; 'out.idx' is left as it was\n");
  EXPECT_EQ(listFolder(dir.path()), listing);
  EXPECT_EQ(readFile(dir / "out.idx"), old);
}

}  // namespace
}  // namespace ombrett
