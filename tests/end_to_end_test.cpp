// The built program, run in a fresh folder with the names on standard input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::readFile;
using testing::runOmbrett;
using testing::writeFile;

class EndToEnd : public ::testing::Test, protected testing::PictureFolder {
 protected:
  EndToEnd() : PictureFolder(5) {}

  // Runs with the two names and checks that the failure left the input, the
  // palette and `untouched` as they were and no file behind.
  void expectFailure(const std::string& names, const std::string& message,
                     const std::vector<std::string>& untouched = {}) {
    std::map<std::string, Bytes> before;
    for (const auto& name : untouched) before[name] = readFile(dir / name);
    const auto listing = testing::listFolder(dir.path());
    const auto result = runOmbrett(dir.path(), names);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ombrett: " + message + "\n");
    EXPECT_EQ(testing::listFolder(dir.path()), listing);
    EXPECT_EQ(readFile(dir / "in.rgb"), input);
    EXPECT_EQ(readFile(dir / "RGB.PAL"), palette);
    for (const auto& [name, bytes] : before) EXPECT_EQ(readFile(dir / name), bytes) << name;
  }

  Bytes palette = readFile(dir / "RGB.PAL");
};

TEST_F(EndToEnd, ConvertsWithNamesOnStandardInput) {
  const auto result = runOmbrett(dir.path(), "in.rgb\nout.idx\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Ombrett 1.00\nFilename to load: in.rgb\nFilename to write: out.idx\n\n"
            " In Byte: 100002\nOut Byte: 33334\n");
  EXPECT_EQ(readFile(dir / "out.idx"), expected());
  EXPECT_EQ(testing::listFolder(dir.path()), (std::vector<std::string>{"RGB.PAL", "in.rgb", "out.idx"}));
}

TEST_F(EndToEnd, CarriageReturnLineEndsAndALastLineWithoutOne) {
  EXPECT_EQ(runOmbrett(dir.path(), "in.rgb\r\nout.idx\r\n").status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "out.idx"));
  EXPECT_EQ(runOmbrett(dir.path(), "in.rgb\nsecond.idx").status, 0);
  EXPECT_EQ(readFile(dir / "second.idx"), readFile(dir / "out.idx"));
}

TEST_F(EndToEnd, ReplacesALongerOutputWholly) {
  writeFile(dir / "out.idx", Bytes(200000, 7));
  chmod((dir / "out.idx").c_str(), 0640);
  ASSERT_EQ(runOmbrett(dir.path(), "in.rgb\nout.idx\n").status, 0);
  EXPECT_EQ(readFile(dir / "out.idx").size(), 33334u);
  struct stat status;
  stat((dir / "out.idx").c_str(), &status);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(EndToEnd, FailuresBeforeTheConversion) {
  writeFile(dir / "old.idx", Bytes{1, 2, 3});
  std::filesystem::create_directory(dir / "folder");
  expectFailure("missing.rgb\nold.idx\n", "cannot open input 'missing.rgb': No such file or directory", {"old.idx"});
  expectFailure("folder\nold.idx\n", "cannot open input 'folder': Is a directory", {"old.idx"});
  expectFailure("in.rgb\nfolder\n", "cannot write output 'folder': Is a directory");
  expectFailure("in.rgb\nnowhere/out.idx\n", "cannot create output 'nowhere/out.idx': No such file or directory");
  expectFailure("", "end of input at the prompt 'Filename to load'");
  expectFailure("in.rgb\n", "end of input at the prompt 'Filename to write'");
  expectFailure("in.rgb\nin.rgb\n", "cannot write output 'in.rgb': it is the same file as the input 'in.rgb'");
  expectFailure("in.rgb\nRGB.PAL\n", "cannot write output 'RGB.PAL': it is the same file as the palette 'RGB.PAL'");
  ASSERT_EQ(link((dir / "in.rgb").c_str(), (dir / "alias.rgb").c_str()), 0);
  expectFailure("alias.rgb\n./in.rgb\n",
                "cannot write output './in.rgb': it is the same file as the input 'alias.rgb'");
}

TEST_F(EndToEnd, PaletteFailuresLeaveTheOutputAlone) {
  writeFile(dir / "old.idx", Bytes{1, 2, 3});
  writeFile(dir / "RGB.PAL", Bytes(100, 0));
  palette = Bytes(100, 0);
  expectFailure("in.rgb\nold.idx\n", "cannot use palette 'RGB.PAL': it holds 100 bytes, 768 are needed", {"old.idx"});
  std::filesystem::remove(dir / "RGB.PAL");
  const auto result = runOmbrett(dir.path(), "in.rgb\nold.idx\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ombrett: cannot open palette 'RGB.PAL' in " + dir.path().string() +
                            ": No such file or directory (name one with --palette)\n");
  EXPECT_EQ(readFile(dir / "old.idx"), (Bytes{1, 2, 3}));
  EXPECT_FALSE(std::filesystem::exists(dir / "RGB.PAL"));
}

TEST_F(EndToEnd, FullDiskIsReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const auto result = runOmbrett(dir.path(), "in.rgb\n/dev/full\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ombrett: cannot write output '/dev/full': No space left on device\n");
}

// Control bytes in a name, and bytes that are not UTF-8, are shown as \xNN
// wherever the name is shown; letters of any script stand as they are.
TEST_F(EndToEnd, ControlBytesInNamesAreEscaped) {
  const auto missing = runOmbrett(dir.path(), "\x1b[2Jx\nout.idx\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Ombrett 1.00\nFilename to load: \\x1b[2Jx\n");
  EXPECT_EQ(missing.err, "ombrett: cannot open input '\\x1b[2Jx': No such file or directory\n");

  const std::string name = "out\x1b[2J\xc3\xa9\xff\xc2\x9b.idx";
  const auto result = runOmbrett(dir.path(), "in.rgb\n" + name + "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("Filename to write: out\\x1b[2J\xc3\xa9\\xff\\xc2\\x9b.idx\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(readFile(dir / name), expected());
}

// Standard input is read no further than the line end of each name: runs
// can share one input, and an image can follow the names on the same pipe.
TEST_F(EndToEnd, StandardInputIsLeftForTheNextReader) {
  const Bytes converted = expected();
  for (const std::string script : {"\"$OMBRETT\"; \"$OMBRETT\"", "cat | { \"$OMBRETT\"; \"$OMBRETT\"; }"}) {
    SCOPED_TRACE(script);
    const auto result = testing::runShell(dir.path(), script + " >/dev/null", "in.rgb\na.idx\nin.rgb\nb.idx\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "a.idx"), converted);
    EXPECT_EQ(readFile(dir / "b.idx"), converted);
    std::filesystem::remove(dir / "a.idx");
    std::filesystem::remove(dir / "b.idx");
  }
  const auto result =
      testing::runShell(dir.path(), "{ printf '/dev/stdin\\nout.idx\\n'; cat in.rgb; } | \"$OMBRETT\" >/dev/null");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "out.idx"), converted);
}

}  // namespace
}  // namespace ombrett
