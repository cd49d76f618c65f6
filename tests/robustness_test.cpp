// Nothing of the user's lost: the output appears whole or not at all, an
// interrupted run cleans up and says so, pipes work, odd names and inputs
// give a clear error or a correct conversion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "converter/palette_matcher.h"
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
  for (const std::string name : {"with space.rgb", "quo'te\"s.rgb", "-dash.rgb", "n\xc3\xa4m\xc3\xa9.rgb", "$HOME.rgb"}) {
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
      {"\nout.idx\n", "cannot open input '': No such file or directory"},
      {"in.rgb\n\n", "cannot create output '': No such file or directory"},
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

// Another process shortens or lengthens the input while it is read: the
// output is then the conversion of what was read, never a crash or a hang.
TEST_F(Robustness, InputChangingDuringTheRun) {
  std::mt19937 random(4);
  const Bytes big = testing::randomBytes(30'000'000, random);
  for (const bool grow : {false, true}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    writeFile(dir / "big.rgb", big);
    Process process(dir.path(), "big.rgb\nbig.idx\n");
    if (grow) {
      std::FILE* file = std::fopen((dir / "big.rgb").c_str(), "ab");
      std::fwrite(big.data(), 1, big.size(), file);
      std::fclose(file);
    } else {
      fs::resize_file(dir / "big.rgb", 1'000'000);
    }
    ASSERT_EQ(process.wait().status, 0);
    const Bytes output = readFile(dir / "big.idx");
    Bytes whole = big;
    if (grow) whole.insert(whole.end(), big.begin(), big.end());
    // Under the example palette a pixel's index is its packed levels. The
    // last pixel may be one that the end of what was read cut short.
    ASSERT_LE(output.size(), (whole.size() + 2) / 3);
    for (std::size_t pixel = 0; pixel + 1 < output.size(); ++pixel) {
      ASSERT_EQ(output[pixel], quantisedColour(whole[3 * pixel], whole[3 * pixel + 1], whole[3 * pixel + 2]))
          << "pixel " << pixel;
    }
  }
}

}  // namespace
}  // namespace ombrett
