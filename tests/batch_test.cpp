// A batch into a folder, through the built program: every good picture
// gives the bytes of its single run, every bad one the single run's line,
// what would overwrite by mistake is refused before anything is converted,
// and an interruption leaves complete files and nothing half-written.
#include "converter/batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "memory_services.h"
#include "services/errors.h"
#include "services/real_files.h"
#include "test_support.h"

namespace ombrett {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::listFolder;
using testing::readFile;
using testing::runOmbrett;
using testing::runShell;
using testing::writeFile;

constexpr std::int64_t BLOCK_THRESHOLD = 4 << 20;  // the engine's, for inputs converted in blocks

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// "p12.rgb": built by appending, which no compiler warns of.
std::string numbered(const std::string& prefix, std::int64_t number, const std::string& suffix) {
  std::string name = prefix;
  name += std::to_string(number);
  name += suffix;
  return name;
}

bool anyTemporaryFile(const fs::path& folder) {
  const auto names = listFolder(folder);
  return std::any_of(names.begin(), names.end(), [](const std::string& name) { return name.starts_with(".ombrett-"); });
}

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "single");
  }
  Bytes randomPicture(std::size_t bytes) { return testing::randomBytes(bytes, random); }
  void png(const std::string& arguments) {
    ASSERT_EQ(testing::imageMagick(dir.path(), arguments), 0) << "ImageMagick (./setup.sh --tests)";
  }
  // The single run of `input` into single/, as the batch must match it.
  testing::RunResult single(const std::string& input, const std::string& output,
                            const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {input, "single/" + output});
    return runOmbrett(dir.path(), "", arguments);
  }

  testing::TempDir dir;
  std::mt19937 random{41};
};

// Raw pictures and PNGs, a PNG cut short, a folder where a picture should
// be and a missing one: the good ones as single runs make them, the bad
// ones each the single run's line, how many failed, status 1, nothing else
// left in the folder.
TEST_F(Batch, MixedInputsGiveSingleRunsBytesAndOneLineForEachFailure) {
  for (const std::size_t size : {0, 1, 2, 3, 32766, 32767, 100000}) {
    writeFile(dir / numbered("raw-", static_cast<std::int64_t>(size), ".rgb"), randomPicture(size));
  }
  png("-size 64x48 -seed 7 plasma:fractal photo.png");
  png("-size 33x17 xc:'#ff8040' -alpha on rgba.png");
  const Bytes whole = readFile(dir / "photo.png");
  writeFile(dir / "cut.png", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)));
  fs::create_directory(dir / "shelf.rgb");
  const std::vector<std::string> good = {"raw-0.rgb",     "raw-1.rgb",      "raw-2.rgb", "raw-3.rgb", "raw-32766.rgb",
                                         "raw-32767.rgb", "raw-100000.rgb", "photo.png", "rgba.png"};
  const std::vector<std::string> bad = {"cut.png", "shelf.rgb", "missing.rgb"};

  for (const std::string type : {"idx", "png"}) {
    SCOPED_TRACE(type);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    // A raw picture needs its width for a PNG: the PNGs alone then.
    std::vector<std::string> names = type == "png" ? std::vector<std::string>{"photo.png", "rgba.png"} : good;
    names.insert(names.end(), bad.begin(), bad.end());
    std::vector<std::string> arguments = {"-d", "out", "--type=" + type};
    arguments.insert(arguments.end(), names.begin(), names.end());
    const auto batch = runOmbrett(dir.path(), "", arguments);

    std::string expectedErr;
    for (const std::string& name : names) {
      const std::string output = fs::path(name).stem().string() + "." + type;
      const auto alone = single(name, output);
      if (alone.status == 0) {
        EXPECT_EQ(readFile(dir / "out" / output), readFile(dir / "single" / output)) << name;
      } else {
        EXPECT_FALSE(fs::exists(dir / "out" / output)) << name;
        expectedErr += alone.err;
      }
    }
    expectedErr += "ombrett: 3 of " + std::to_string(names.size()) + " pictures failed\n";
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(batch.out, "");
    EXPECT_EQ(sortedLines(batch.err), sortedLines(expectedErr));
    EXPECT_EQ(listFolder(dir / "out").size(), names.size() - bad.size());
  }
}

// Around the size from which the engine converts in blocks on several
// threads, raw and PNG, side by side: every output is the reference
// conversion's, or for a PNG its single run's.
TEST_F(Batch, PicturesOfEverySizeAroundTheBlockThresholdConvertAsAlone) {
  std::vector<std::string> names;
  std::vector<Bytes> inputs;
  for (const std::int64_t offset : {-3, -2, -1, 0, 1, 2, 3}) {
    names.push_back(numbered("edge", offset + 3, ".rgb"));
    inputs.push_back(randomPicture(static_cast<std::size_t>(BLOCK_THRESHOLD + offset)));
    writeFile(dir / names.back(), inputs.back());
  }
  for (int small = 0; small < 12; ++small) {
    names.push_back(numbered("small", small, ".rgb"));
    inputs.push_back(randomPicture(static_cast<std::size_t>(small * 7919)));
    writeFile(dir / names.back(), inputs.back());
  }
  // Decoded, 1183 x 1183 pixels are just under the threshold, 1200 x 1200 over it.
  png("-size 1183x1183 -seed 3 plasma:fractal under.png");
  png("-size 1200x1200 -seed 4 plasma:fractal over.png");
  std::vector<std::string> arguments = {"-d", "out"};
  arguments.insert(arguments.end(), names.begin(), names.end());
  arguments.insert(arguments.end(), {"under.png", "over.png"});
  const auto batch = runOmbrett(dir.path(), "", arguments);
  ASSERT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(batch.err, "");
  for (std::size_t at = 0; at < names.size(); ++at) {
    EXPECT_EQ(readFile(dir / "out" / (fs::path(names[at]).stem().string() + ".idx")),
              testing::referenceConversion(inputs[at], testing::wellFormedPalette()))
        << names[at];
  }
  for (const std::string name : {"under", "over"}) {
    ASSERT_EQ(single(name + ".png", name + ".idx").status, 0);
    EXPECT_EQ(readFile(dir / "out" / (name + ".idx")), readFile(dir / "single" / (name + ".idx"))) << name;
  }
  EXPECT_FALSE(anyTemporaryFile(dir / "out"));
}

// The other options reach every picture, and an existing output is
// replaced as a single run replaces it: the same file, its mode kept.
TEST_F(Batch, OptionsApplyToEveryPictureAndOutputsAreReplacedInPlaceOfTheOld) {
  png("-size 40x30 -seed 5 plasma:fractal a.png");
  png("-size 40x30 -seed 6 plasma:fractal b.png");
  fs::create_directory(dir / "palettes");
  fs::rename(dir / "RGB.PAL", dir / "palettes" / "levels.pal");
  writeFile(dir / "out" / "a.png", Bytes{1, 2, 3});
  ASSERT_EQ(chmod((dir / "out" / "a.png").c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat((dir / "out" / "a.png").c_str(), &before), 0);

  const std::vector<std::string> options = {"--palette", "palettes/levels.pal", "--dither=ordered"};
  std::vector<std::string> arguments = options;
  arguments.insert(arguments.end(), {"-t", "png", "--out-dir", "out", "a.png", "b.png"});
  const auto batch = runOmbrett(dir.path(), "", arguments);
  ASSERT_EQ(batch.status, 0) << batch.err;
  for (const std::string name : {"a.png", "b.png"}) {
    ASSERT_EQ(single(name, name, options).status, 0);
    EXPECT_EQ(readFile(dir / "out" / name), readFile(dir / "single" / name)) << name;
  }
  struct stat after {};
  ASSERT_EQ(stat((dir / "out" / "a.png").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(listFolder(dir / "out"), (std::vector<std::string>{"a.png", "b.png"}));
}

// With the nearest entry, pictures small and over the block threshold
// share the matcher the batch makes once: every output as its single run's.
TEST_F(Batch, NearestEntryPicturesMatchAsAlone) {
  std::string sixteen;
  for (const std::uint8_t component : randomPicture(16 * 3)) {
    const char* digits = "0123456789abcdef";
    sixteen += {digits[component >> 4], digits[component & 15]};
    if (sixteen.size() % 7 == 6) sixteen += '\n';
  }
  writeFile(dir / "sixteen.hex", Bytes(sixteen.begin(), sixteen.end()));
  std::vector<std::string> names;
  for (const std::size_t size : {3000, 30000, 7000000}) {
    names.push_back(numbered("p-", static_cast<std::int64_t>(size), ".rgb"));
    writeFile(dir / names.back(), randomPicture(size));
  }
  for (const std::string kind : {"rgb", "oklab"}) {
    SCOPED_TRACE(kind);
    const std::vector<std::string> options = {"--match=" + kind, "-p", "sixteen.hex"};
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"-d", "out"});
    arguments.insert(arguments.end(), names.begin(), names.end());
    const auto batch = runOmbrett(dir.path(), "", arguments);
    ASSERT_EQ(batch.status, 0) << batch.err;
    for (const std::string& name : names) {
      const std::string output = fs::path(name).stem().string() + ".idx";
      ASSERT_EQ(single(name, output, options).status, 0);
      EXPECT_EQ(readFile(dir / "out" / output), readFile(dir / "single" / output)) << name;
    }
  }
}

// New outputs made side by side on many threads all take the creation mask.
TEST_F(Batch, EveryNewOutputHasThePermissionsOfTheUmask) {
  for (int picture = 0; picture < 200; ++picture) {
    writeFile(dir / numbered("p", picture, ".rgb"), randomPicture(3000));
  }
  for (const auto& [mask, mode] : {std::pair{"077", 0600u}, std::pair{"027", 0640u}, std::pair{"022", 0644u}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    const auto batch = runShell(dir.path(), std::string("umask ") + mask + " && exec \"$OMBRETT\" -d out p*.rgb");
    ASSERT_EQ(batch.status, 0) << batch.err;
    const auto outputs = listFolder(dir / "out");
    ASSERT_EQ(outputs.size(), 200u);
    for (const std::string& output : outputs) {
      struct stat status {};
      ASSERT_EQ(stat((dir / "out" / output).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, mode) << output;
    }
  }
}

// Every picture is synced before it takes its name; the folder that holds
// the new names is synced once, after the last of them.
TEST_F(Batch, EachPictureSyncedBeforeItsRenameTheFolderOnceAfterAll) {
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is not installed";
  for (int picture = 0; picture < 6; ++picture) writeFile(dir / numbered("p", picture, ".rgb"), randomPicture(3000));
  // A trace a thread, each call whole on its line, stamped with the time.
  const auto batch = runShell(dir.path(),
                              // LeakSanitizer, where built in, cannot work under a tracer.
                              "ASAN_OPTIONS=detect_leaks=0 strace -ff -ttt -qq -o trace -e trace=openat,fsync,rename "
                              "\"$OMBRETT\" -d out p*.rgb");
  ASSERT_EQ(batch.status, 0) << batch.err;
  std::vector<double> renames, folderSyncs;
  int fileSyncs = 0;
  for (const std::string& name : listFolder(dir.path())) {
    if (!name.starts_with("trace.")) continue;
    std::ifstream trace(dir / name);
    std::set<std::string> folderFds;
    for (std::string line; std::getline(trace, line);) {
      const double time = std::stod(line);
      const auto result = line.rfind(" = ");
      if (result == std::string::npos) continue;
      const std::string value = line.substr(result + 3);
      if (line.find(" rename(") != std::string::npos && value == "0") renames.push_back(time);
      if (line.find("O_DIRECTORY") != std::string::npos && line.find("\"out\"") != std::string::npos) {
        folderFds.insert(value);
      }
      const auto sync = line.find(" fsync(");
      if (sync == std::string::npos) continue;
      if (folderFds.contains(line.substr(sync + 7, line.find(')', sync) - sync - 7))) {
        folderSyncs.push_back(time);
      } else {
        ++fileSyncs;  // a picture's temporary file, on its way to its name
      }
    }
  }
  ASSERT_EQ(renames.size(), 6u);
  EXPECT_EQ(fileSyncs, 6);
  ASSERT_EQ(folderSyncs.size(), 1u);
  EXPECT_GE(folderSyncs.front(), *std::max_element(renames.begin(), renames.end()));
  EXPECT_EQ(listFolder(dir / "out").size(), 6u);
}

// What would overwrite by mistake, and a folder that cannot take outputs:
// refused before anything is converted, both names told, status 1.
TEST_F(Batch, RefusedBeforeAnythingIsConverted) {
  for (const std::string name : {"a.rgb", "a.raw", "b.rgb", "c.rgb", "shared.rgb"}) {
    writeFile(dir / name, randomPicture(3000));
  }
  png("-size 8x8 xc:red p.png");
  fs::create_directory(dir / "links");
  fs::create_symlink("../shared.rgb", dir / "links" / "c.idx");
  fs::create_directory(dir / "hard");
  writeFile(dir / "hard" / "b.idx", Bytes{7});
  fs::create_hard_link(dir / "hard" / "b.idx", dir / "hard" / "c.idx");
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const Case cases[] = {
      {{"-d", "out", "b.rgb", "a.rgb", "a.raw"}, "cannot convert both 'a.rgb' and 'a.raw' into 'out/a.idx'"},
      {{"-d", "out", "a.rgb", "./a.rgb"}, "cannot convert both 'a.rgb' and './a.rgb' into 'out/a.idx'"},
      {{"-d", "out/", "a.rgb", "out/../a.raw"}, "cannot convert both 'a.rgb' and 'out/../a.raw' into 'out/a.idx'"},
      {{"-d", ".", "-t", "png", "p.png"}, "cannot write output './p.png': it is the same file as the input 'p.png'"},
      {{"-d", "links", "a.rgb", "c.rgb", "shared.rgb"},
       "cannot write output 'links/c.idx': it is the same file as the input 'shared.rgb'"},
      {{"-d", "hard", "b.rgb", "c.rgb"}, "cannot convert both 'b.rgb' and 'c.rgb' into 'hard/c.idx'"},
      {{"-d", "nowhere", "a.rgb"}, "cannot write into 'nowhere': No such file or directory"},
      {{"-d", "a.rgb", "b.rgb"}, "cannot write into 'a.rgb': Not a directory"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.arguments[1] + " " + test.arguments.back());
    const auto listing = listFolder(dir.path());
    const auto result = runOmbrett(dir.path(), "", test.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ombrett: " + test.err + "\n");
    EXPECT_EQ(listFolder(dir.path()), listing);
    EXPECT_EQ(listFolder(dir / "out"), std::vector<std::string>{});
    EXPECT_EQ(readFile(dir / "hard" / "b.idx"), Bytes{7});
  }
}

TEST_F(Batch, WrongCommandLinesAreUsageErrors) {
  writeFile(dir / "a.rgb", randomPicture(30));
  const std::string tryHelp = "\nTry 'ombrett --help'.\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const Case cases[] = {
      {{"-d", "out"}, "ombrett: no input to convert into 'out'"},
      {{"--out-dir=out", "-"}, "ombrett: standard input cannot be an input with --out-dir: name the files"},
      {{"-d", "out", "a.rgb", "-"}, "ombrett: standard input cannot be an input with --out-dir: name the files"},
      {{"-d"}, "ombrett: option '-d' needs a value"},
      {{"--out-dir"}, "ombrett: option '--out-dir' needs a value"},
      {{"-d", "out", "-t", "gif", "a.rgb"}, "ombrett: unknown output type 'gif': idx, png, h or c"},
      {{"-d", "out", "-t", "png", "--bit-order=lsb", "--bits=1", "a.rgb"},
       "ombrett: cannot write outputs of type 'png': a PNG packs its pixels from the most significant bit, not "
       "--bit-order=lsb"},
      {{"-t", "png", "a.rgb", "a.png"}, "ombrett: --type names the outputs of --out-dir"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.arguments.back());
    const auto result = runOmbrett(dir.path(), "", test.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, test.err + tryHelp);
    EXPECT_EQ(listFolder(dir / "out"), std::vector<std::string>{});
  }
}

// Two pictures wait on named pipes, one of them half read, while the others
// are done: SIGINT removes both unfinished files, leaves the old output of
// one as it was, keeps the complete ones, says how many they are, and ends
// the run by SIGINT.
TEST_F(Batch, InterruptedMidBatchKeepsTheCompletePicturesAndNothingHalfWritten) {
  const Bytes first = randomPicture(50000), second = randomPicture(3);
  writeFile(dir / "first.rgb", first);
  writeFile(dir / "second.rgb", second);
  png("-size 20x20 xc:blue third.png");
  ASSERT_EQ(mkfifo((dir / "slow.rgb").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir / "stuck.rgb").c_str(), 0600), 0);
  const Bytes old{5, 4, 3};
  writeFile(dir / "out" / "slow.idx", old);
  ASSERT_NE(std::signal(SIGINT, SIG_DFL), SIG_ERR);

  testing::Process batch(dir.path(), "",
                         {"-d", "out", "first.rgb", "second.rgb", "third.png", "slow.rgb", "stuck.rgb"});
  testing::FifoFeed slow(dir / "slow.rgb");
  testing::FifoFeed stuck(dir / "stuck.rgb");
  slow.write(randomPicture(40000));  // more than a chunk, then the pipe goes quiet
  ASSERT_TRUE(testing::eventually([&] {
    const auto names = listFolder(dir / "out");
    const auto temporary = std::count_if(names.begin(), names.end(),
                                         [](const std::string& name) { return name.starts_with(".ombrett-"); });
    return temporary == 2 && fs::exists(dir / "out" / "first.idx") && fs::exists(dir / "out" / "second.idx") &&
           fs::exists(dir / "out" / "third.idx");
  })) << batch.err();
  batch.signal(SIGINT);
  const auto result = batch.waitBounded();
  EXPECT_EQ(result.status, 128 + SIGINT);
  EXPECT_EQ(result.err, "ombrett: interrupted by SIGINT after 3 of 5 pictures; those are complete\n");
  EXPECT_EQ(listFolder(dir / "out"), (std::vector<std::string>{"first.idx", "second.idx", "slow.idx", "third.idx"}));
  EXPECT_EQ(readFile(dir / "out" / "slow.idx"), old);
  EXPECT_EQ(readFile(dir / "out" / "first.idx"), testing::referenceConversion(first, testing::wellFormedPalette()));
  EXPECT_EQ(readFile(dir / "out" / "second.idx"), testing::referenceConversion(second, testing::wellFormedPalette()));
  ASSERT_EQ(single("third.png", "third.idx").status, 0);
  EXPECT_EQ(readFile(dir / "out" / "third.idx"), readFile(dir / "single" / "third.idx"));
}

// The batch's console and threads in memory, its files on disk.
class BatchInMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
    fs::create_directory(dir / "out");
    request.folder = (dir / "out").string();
    request.each.paletteName = (dir / "RGB.PAL").string();
  }
  std::string picture(const std::string& name, std::size_t bytes) {
    inputs[name] = testing::randomBytes(bytes, random);
    writeFile(dir / name, inputs[name]);
    return (dir / name).string();
  }
  void run(MemoryServices& services) {
    runBatch({services, services, [] { return std::make_unique<RealFiles>(); }, {}}, request);
  }
  void expectOutputs() {
    for (const auto& [name, bytes] : inputs) {
      EXPECT_EQ(readFile(dir / "out" / (fs::path(name).stem().string() + ".idx")),
                testing::referenceConversion(bytes, testing::wellFormedPalette()))
          << name;
    }
  }

  testing::TempDir dir;
  std::mt19937 random{43};
  std::map<std::string, Bytes> inputs;
  BatchRequest request;
};

// Where the system starts no thread, the pictures are converted one after
// another on the calling thread; a live console shows the batch's totals,
// how many pictures are done, and the failure.
TEST_F(BatchInMemory, WithoutThreadsOnTheCallingThreadWithTheTotalsShown) {
  MemoryServices services(true);
  services.threadsAllowed = 0;
  request.inputs = {picture("a.rgb", 1000), picture("b.rgb", 2), (dir / "missing.rgb").string()};
  request.pictureThreads = 4;
  request.each.tuning.threads = 4;
  try {
    run(services);
    ADD_FAILURE() << "a failed picture fails the batch";
  } catch (const Error& failure) {
    EXPECT_STREQ(failure.what(), "1 of 3 pictures failed");
  }
  EXPECT_EQ(services.failures, std::vector<std::string>{"cannot open input '" + (dir / "missing.rgb").string() +
                                                        "': No such file or directory"});
  EXPECT_EQ(services.threadsStarted, 0);
  const int row = services.cursorRow();
  // 1000 bytes walk as 1002, a pixel completed with blanks; 2 as 3.
  EXPECT_EQ(services.rowText(row - 2), " In Byte: 1005");
  EXPECT_EQ(services.rowText(row - 1), "Out Byte: 335 (3 of 3 pictures)");
  expectOutputs();
}

// Small pictures share the picture threads; the large ones, found large by
// the engine, wait and then are converted one after another in blocks on
// all the matching threads. Away from a terminal nothing is shown.
TEST_F(BatchInMemory, LargePicturesInBlocksAfterTheSmallOnesAndNothingShownAwayFromATerminal) {
  MemoryServices services(false);
  request.inputs = {picture("small1.rgb", 1000), picture("large1.rgb", 60000), picture("small2.rgb", 2000),
                    picture("large2.rgb", 90001)};
  request.pictureThreads = 2;
  request.each.tuning.threads = 3;
  request.each.tuning.parallelFromBytes = 30000;
  request.each.tuning.blockUnits = 1;
  run(services);
  // Two picture threads, the thread of the large ones, and three matching
  // threads for each of the two large pictures.
  EXPECT_EQ(services.threadsStarted, 2 + 1 + 3 + 3);
  EXPECT_EQ(services.transcript, "");
  EXPECT_EQ(services.warnings, std::vector<std::string>{});
  expectOutputs();
  EXPECT_FALSE(anyTemporaryFile(dir / "out"));
}

// In a batch a picture matched by the nearest entry is large from the size
// any is: one of 300 KB shares the picture threads with the small ones, and
// no thread waits for large ones.
TEST_F(BatchInMemory, NearestEntryPicturesAreLargeFromTheSameSize) {
  MemoryServices services(false);
  request.inputs = {picture("small.rgb", 1000), picture("mid.rgb", 300000)};
  request.pictureThreads = 2;
  request.each.tuning.threads = 3;
  request.each.match = MatchKind::RGB;
  run(services);
  // Two picture threads, and two more making the matcher the batch shares.
  EXPECT_EQ(services.threadsStarted, 2 + 2);
  for (const auto& [name, bytes] : inputs)
    EXPECT_EQ(readFile(dir / "out" / (fs::path(name).stem().string() + ".idx")).size(), (bytes.size() + 2) / 3);
}

}  // namespace
}  // namespace ombrett
