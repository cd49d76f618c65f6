// The names and options on the command line: conventional options, the
// same conversion as the dialogue, "-" for the standard streams, silence
// where no terminal watches.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::readFile;
using testing::runOmbrett;
using testing::runShell;
using testing::writeFile;

class CommandLine : public ::testing::Test, protected testing::PictureFolder {
 protected:
  CommandLine() : PictureFolder(31) {}
};

TEST_F(CommandLine, OptionsAnswerOnTheRightStreamWithTheRightStatus) {
  const std::string tryHelp = "Try 'ombrett --help'.\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--version"}, 0, "ombrett 1.00\n", ""},
      {{"-V"}, 0, "ombrett 1.00\n", ""},
      {{"--frobnicate"}, 2, "", "ombrett: unknown option '--frobnicate'\n" + tryHelp},
      {{"-x", "in.rgb", "out.idx"}, 2, "", "ombrett: unknown option '-x'\n" + tryHelp},
      {{"--palette"}, 2, "", "ombrett: option '--palette' needs a value\n" + tryHelp},
      {{"in.rgb"}, 2, "", "ombrett: an output is needed after the input 'in.rgb'\n" + tryHelp},
      {{"in.rgb", "a.idx", "b.idx"}, 2, "", "ombrett: too many names: 'b.idx' is a third\n" + tryHelp},
      {{"--quiet=3", "in.rgb", "a.idx"}, 2, "", "ombrett: option '--quiet' takes no value\n" + tryHelp},
      {{"--width=+160", "in.rgb", "a.idx"},
       2,
       "",
       "ombrett: the width '+160' is not a whole number above 0\n" + tryHelp},
      {{"-w", " 160", "in.rgb", "a.idx"}, 2, "", "ombrett: the width ' 160' is not a whole number above 0\n" + tryHelp},
      {{"--height=0", "in.rgb", "a.idx"}, 2, "", "ombrett: the height '0' is not a whole number above 0\n" + tryHelp},
      {{"--max-pixels=0", "in.rgb", "a.idx"},
       2,
       "",
       "ombrett: the pixel limit '0' is not a whole number above 0\n" + tryHelp},
      {{"--max-pixels", "1e6", "in.rgb", "a.idx"},
       2,
       "",
       "ombrett: the pixel limit '1e6' is not a whole number above 0\n" + tryHelp},
      {{"--transparent=256", "in.rgb", "a.idx"},
       2,
       "",
       "ombrett: the transparent entry '256' is neither an entry's number 0 to 255 nor a colour #rrggbb\n" + tryHelp},
      {{"--transparent=ff00ff", "in.rgb", "a.idx"},
       2,
       "",
       "ombrett: the transparent entry 'ff00ff' is neither an entry's number 0 to 255 nor a colour #rrggbb\n" +
           tryHelp},
      {{"--alpha-threshold=256", "in.rgb", "a.idx"},
       2,
       "",
       "ombrett: the alpha threshold '256' is not a whole number from 0 to 255\n" + tryHelp},
      {{"--dither", "ordered", "in.rgb", "a.idx"},
       2,
       "",
       "ombrett: too many names: 'a.idx' is a third (for that dithering, write --dither=ordered)\n" + tryHelp},
      {{"in.rgb", "a.idx", std::string(100'000, 'n')},
       2,
       "",
       "ombrett: too many names: '" + std::string(300, 'n') + "'... (100000 bytes) is a third\n" + tryHelp},
      {{"--dither=none", "in.rgb", "none.idx"}, 0, "", ""},
      {{"--", "-dash.rgb", "dash.idx"}, 0, "", ""},
      {{"-q", "--", "-dash.rgb", "-q"}, 0, "", ""},
  };
  writeFile(dir / "-dash.rgb", input);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const auto result = runOmbrett(dir.path(), "", c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_EQ(readFile(dir / "dash.idx"), expected());
  EXPECT_EQ(readFile(dir / "none.idx"), expected());
  EXPECT_EQ(readFile(dir / "-q"), expected());
  EXPECT_FALSE(std::filesystem::exists(dir / "a.idx"));

  for (const std::string help : {"--help", "-h"}) {
    const auto result = runOmbrett(dir.path(), "", {help, "in.rgb", "out.idx"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.starts_with("Usage: ombrett [OPTION]... [INPUT OUTPUT]\n")) << result.out;
    EXPECT_NE(result.out.find("--palette=FILE"), std::string::npos);
    // The summary before the first blank line names every kind of input.
    const std::string summary = result.out.substr(0, result.out.find("\n\n"));
    for (const char* kind : {"PNG", "JPEG", "PPM", "PGM", "raw"}) {
      EXPECT_NE(summary.find(kind), std::string::npos) << kind << " in " << summary;
    }
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.idx"));
  }
}

// Named on the command line, the conversion is the dialogue's to the byte,
// through files or the standard streams, and prints nothing where no
// terminal watches.
TEST_F(CommandLine, ConvertsAsTheDialogueDoes) {
  ASSERT_EQ(runOmbrett(dir.path(), "in.rgb\ndialogue.idx\n").status, 0);
  ASSERT_EQ(readFile(dir / "dialogue.idx"), expected());
  for (const auto& arguments : {std::vector<std::string>{"in.rgb", "named.idx"}, {"--quiet", "in.rgb", "named.idx"}}) {
    const auto result = runOmbrett(dir.path(), "", arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(dir / "named.idx"), expected());
  }
  const auto streams = runShell(dir.path(), "\"$OMBRETT\" - - < in.rgb > streamed.idx");
  EXPECT_EQ(streams.status, 0) << streams.err;
  EXPECT_EQ(streams.err, "");
  EXPECT_EQ(readFile(dir / "streamed.idx"), expected());
  const auto piped =
      runShell(dir.path(), "cat in.rgb | \"$OMBRETT\" - piped.idx && \"$OMBRETT\" in.rgb - | cat > out.idx");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(readFile(dir / "piped.idx"), expected());
  EXPECT_EQ(readFile(dir / "out.idx"), expected());
}

TEST_F(CommandLine, FailuresAsInTheDialogue) {
  writeFile(dir / "old.idx", Bytes{1, 2, 3});
  const auto missing = runOmbrett(dir.path(), "", {"missing.rgb", "old.idx"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ombrett: cannot open input 'missing.rgb': No such file or directory\n");
  const auto same = runOmbrett(dir.path(), "", {"in.rgb", "in.rgb"});
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.err, "ombrett: cannot write output 'in.rgb': it is the same file as the input 'in.rgb'\n");
  EXPECT_EQ(readFile(dir / "old.idx"), (Bytes{1, 2, 3}));
  EXPECT_EQ(readFile(dir / "in.rgb"), input);
}

// A PNG brings its own width: --width may repeat it, never change it.
TEST_F(CommandLine, AWidthGivenForAPngMustBeItsOwn) {
  ASSERT_EQ(testing::imageMagick(dir.path(), "-size 40x30 gradient: -depth 8 picture.png"), 0);
  writeFile(dir / "old.idx", Bytes{7});
  const auto differs = runOmbrett(dir.path(), "", {"-w", "41", "picture.png", "old.idx"});
  EXPECT_EQ(differs.status, 1);
  EXPECT_EQ(differs.err, "ombrett: cannot convert 'picture.png': it is 40 pixels wide, not 41 as --width says\n");
  EXPECT_EQ(readFile(dir / "old.idx"), Bytes{7});
  const auto same = runOmbrett(dir.path(), "", {"-w", "40", "picture.png", "old.idx"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(readFile(dir / "old.idx").size(), 40u * 30u);
}

// The palette can be named, in the dialogue too; a missing one says where it
// was looked for and what to do.
TEST_F(CommandLine, PaletteNamedOrLookedForInTheCurrentFolder) {
  std::filesystem::create_directory(dir / "palettes");
  std::filesystem::rename(dir / "RGB.PAL", dir / "palettes" / "web.pal");
  const auto missing = runOmbrett(dir.path(), "", {"in.rgb", "out.idx"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ombrett: cannot open palette 'RGB.PAL' in " + dir.path().string() +
                             ": No such file or directory (name one with --palette)\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.idx"));
  const auto wrongName = runOmbrett(dir.path(), "", {"--palette=palettes/none.pal", "in.rgb", "out.idx"});
  EXPECT_EQ(wrongName.err, "ombrett: cannot open palette 'palettes/none.pal' in " + dir.path().string() +
                               "/palettes: No such file or directory\n");

  ASSERT_EQ(runOmbrett(dir.path(), "", {"--palette", "palettes/web.pal", "in.rgb", "named.idx"}).status, 0);
  EXPECT_EQ(readFile(dir / "named.idx"), expected());
  ASSERT_EQ(runOmbrett(dir.path(), "in.rgb\ndialogue.idx\n", {"-p", "palettes/web.pal"}).status, 0);
  EXPECT_EQ(readFile(dir / "dialogue.idx"), expected());
}

}  // namespace
}  // namespace ombrett
