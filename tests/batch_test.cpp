// A batch into a folder, through the built program: every good picture
// gives the bytes of its single run, every bad one the single run's line,
// what would overwrite by mistake is refused before anything is converted,
// and an interruption leaves complete files and nothing half-written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console_runs.h"
#include "errors.h"
#include "memory_services.h"
#include "real_files.h"
#include "test_support.h"

namespace ombrett {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::listFolder;
using testing::peakKib;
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

// Every file and folder under `folder`, by its path there; links are not
// followed.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.push_back(entry.path().lexically_relative(folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the traces of a run in `folder` (strace -ff -ttt -T, one file a
// thread) tell: when it renamed and made folders, when it synced each
// folder by the name it opened it by, and of the temporary files renamed
// into place, how many a sync had put on the disk first: one that began
// after the file's last write had ended, and ended before its rename began,
// the file's own fsync or a syncfs of any thread.
struct Traces {
  std::vector<double> renames, folderMakes;
  std::map<std::string, std::vector<double>> folderSyncs;
  int renamedTemporaries = 0, syncedBeforeRename = 0;
};

struct TracedCall {
  double start, end;
  std::string call, value;
  std::string firstArgument() const {
    return call.substr(call.find('(') + 1, call.find_first_of(",)") - call.find('(') - 1);
  }
  std::string firstQuoted() const {
    const auto open = call.find('"');
    return call.substr(open + 1, call.find('"', open + 1) - open - 1);
  }
};

// "1.5 rename("a", "b") = 0 <0.000020>": when, what, its result, how long.
std::optional<TracedCall> parseTraced(const std::string& line) {
  const auto result = line.rfind(" = ");
  const auto took = line.rfind(" <");
  if (result == std::string::npos || took == std::string::npos || took < result) return std::nullopt;
  TracedCall traced;
  traced.start = std::stod(line);
  traced.end = traced.start + std::stod(line.substr(took + 2));
  traced.call = line.substr(line.find(' ') + 1, result - line.find(' ') - 1);
  traced.value = line.substr(result + 3, took - result - 3);
  return traced;
}

Traces readTraces(const fs::path& folder) {
  struct Temporary {
    double lastWrite = 0, renamed = -1;
    std::vector<std::pair<double, double>> syncs;  // its own fsyncs
  };
  std::vector<std::pair<double, double>> fileSystemSyncs;
  std::map<std::string, Temporary> temporaries;
  Traces traces;
  for (const std::string& name : listFolder(folder)) {
    if (!name.starts_with("trace.")) continue;
    std::ifstream trace(folder / name);
    std::map<std::string, std::string> folderFds;     // descriptor: the folder's name
    std::map<std::string, std::string> temporaryFds;  // descriptor: the temporary file's name
    for (std::string line; std::getline(trace, line);) {
      const auto traced = parseTraced(line);
      if (!traced) continue;
      const std::string& call = traced->call;
      if (call.starts_with("rename(") && traced->value == "0") {
        traces.renames.push_back(traced->start);
        temporaries[traced->firstQuoted()].renamed = traced->start;
      }
      if (call.starts_with("mkdir") && traced->value == "0") traces.folderMakes.push_back(traced->start);
      if (call.starts_with("syncfs(") && traced->value == "0") fileSystemSyncs.emplace_back(traced->start, traced->end);
      if (call.starts_with("openat(")) {
        folderFds.erase(traced->value);
        temporaryFds.erase(traced->value);
        const std::string path = traced->firstQuoted();
        if (call.find("O_DIRECTORY") != std::string::npos) {
          folderFds[traced->value] = path;
        } else if (path.find(".ombrett-") != std::string::npos) {
          temporaryFds[traced->value] = path;
        }
      }
      const auto temporary = temporaryFds.find(traced->firstArgument());
      if (call.starts_with("close(")) {
        // The number may come back for another file, by a call not traced.
        folderFds.erase(traced->firstArgument());
        temporaryFds.erase(traced->firstArgument());
        continue;
      }
      if (call.starts_with("write(") && temporary != temporaryFds.end())
        temporaries[temporary->second].lastWrite = traced->end;
      if (!call.starts_with("fsync(") || traced->value != "0") continue;
      if (const auto fd = folderFds.find(traced->firstArgument()); fd != folderFds.end()) {
        traces.folderSyncs[fd->second].push_back(traced->start);
      } else if (temporary != temporaryFds.end()) {
        temporaries[temporary->second].syncs.emplace_back(traced->start, traced->end);
      }
    }
  }
  for (const auto& [path, temporary] : temporaries) {
    if (temporary.renamed < 0) continue;
    ++traces.renamedTemporaries;
    const auto before = [&](const std::pair<double, double>& sync) {
      return sync.first >= temporary.lastWrite && sync.second <= temporary.renamed;
    };
    if (std::any_of(temporary.syncs.begin(), temporary.syncs.end(), before) ||
        std::any_of(fileSystemSyncs.begin(), fileSystemSyncs.end(), before)) {
      ++traces.syncedBeforeRename;
    }
  }
  return traces;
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

  // The program under strace: a trace a thread, each call whole on its
  // line, stamped with the time.
  testing::RunResult traced(const std::string& arguments) {
    // LeakSanitizer, where built in, cannot work under a tracer.
    return runShell(dir.path(),
                    "ASAN_OPTIONS=detect_leaks=0 strace -ff -ttt -T -qq -o trace -e "
                    "trace=openat,close,write,fsync,syncfs,rename,mkdir,mkdirat \"$OMBRETT\" " +
                        arguments);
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

  for (const std::string type : {"idx", "png", "gif", "bmp"}) {
    SCOPED_TRACE(type);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    // A raw picture needs its width for a picture: the PNGs alone then.
    std::vector<std::string> names = type != "idx" ? std::vector<std::string>{"photo.png", "rgba.png"} : good;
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
  const auto batch = traced("-d out p*.rgb");
  ASSERT_EQ(batch.status, 0) << batch.err;
  const Traces traces = readTraces(dir.path());
  ASSERT_EQ(traces.renames.size(), 6u);
  EXPECT_EQ(traces.renamedTemporaries, 6);
  EXPECT_EQ(traces.syncedBeforeRename, 6);
  ASSERT_EQ(traces.folderSyncs.size(), 1u);
  ASSERT_EQ(traces.folderSyncs.at("out").size(), 1u);
  EXPECT_GE(traces.folderSyncs.at("out").front(), *std::max_element(traces.renames.begin(), traces.renames.end()));
  EXPECT_EQ(listFolder(dir / "out").size(), 6u);
}

// With kept paths the folders are made before any picture takes its name;
// every folder that got a name, a new folder's or a picture's, is synced
// once, after the last picture's.
TEST_F(Batch, KeptFoldersMadeFirstAndSyncedOnceWithTheNames) {
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is not installed";
  for (const std::string name : {"a/p0.rgb", "a/p1.rgb", "b/c/p2.rgb", "p3.rgb"}) {
    fs::create_directories((dir / name).parent_path());
    writeFile(dir / name, randomPicture(3000));
  }
  const auto batch = traced("-d out --keep-paths a/p0.rgb a/p1.rgb b/c/p2.rgb p3.rgb");
  ASSERT_EQ(batch.status, 0) << batch.err;
  const Traces traces = readTraces(dir.path());
  ASSERT_EQ(traces.renames.size(), 4u);
  ASSERT_EQ(traces.folderMakes.size(), 3u);
  EXPECT_LT(*std::max_element(traces.folderMakes.begin(), traces.folderMakes.end()),
            *std::min_element(traces.renames.begin(), traces.renames.end()));
  EXPECT_EQ(traces.renamedTemporaries, 4);
  EXPECT_EQ(traces.syncedBeforeRename, 4);
  std::vector<std::string> synced;
  for (const auto& [folder, times] : traces.folderSyncs) {
    synced.push_back(folder);
    ASSERT_EQ(times.size(), 1u) << folder;
    EXPECT_GE(times.front(), *std::max_element(traces.renames.begin(), traces.renames.end())) << folder;
  }
  EXPECT_EQ(synced, (std::vector<std::string>{"out", "out/a", "out/b", "out/b/c"}));
  EXPECT_EQ(tree(dir / "out"),
            (std::vector<std::string>{"a", "a/p0.idx", "a/p1.idx", "b", "b/c", "b/c/p2.idx", "p3.idx"}));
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
  // Dangling links that `>` would follow to one new file: by one path, and
  // by two through a linked folder.
  fs::create_directory(dir / "dangling");
  fs::create_symlink("../target.idx", dir / "dangling" / "a.idx");
  fs::create_symlink("../target.idx", dir / "dangling" / "b.idx");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink("real", dir / "alias");
  fs::create_directory(dir / "aliased");
  fs::create_symlink("../alias/target.idx", dir / "aliased" / "a.idx");
  fs::create_symlink("../real/target.idx", dir / "aliased" / "b.idx");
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
      {{"-d", "dangling", "a.rgb", "b.rgb"}, "cannot convert both 'a.rgb' and 'b.rgb' into 'dangling/b.idx'"},
      {{"-d", "aliased", "a.rgb", "b.rgb"}, "cannot convert both 'a.rgb' and 'b.rgb' into 'aliased/b.idx'"},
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
    EXPECT_EQ(listFolder(dir / "real"), std::vector<std::string>{});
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
      {{"-d", "out", "-t", "jpg", "a.rgb"}, "ombrett: unknown output type 'jpg': idx, png, h, c, gif or bmp"},
      {{"-d", "out", "-t", "png", "--bit-order=lsb", "--bits=1", "a.rgb"},
       "ombrett: cannot write outputs of type 'png': a PNG packs its pixels from the most significant bit, not "
       "--bit-order=lsb"},
      {{"-t", "png", "a.rgb", "a.png"}, "ombrett: --type names the outputs of --out-dir, or standard output (-)"},
      {{"-t", "png"}, "ombrett: --type names the outputs of --out-dir, or standard output (-)"},
      {{"-t", "c", "a.rgb", "-"}, "ombrett: --type c writes a header beside the .c, which standard output has not"},
      {{"-t", "png", "--bit-order=lsb", "--bits=1", "a.rgb", "-"},
       "ombrett: cannot write the indexed PNG standard output: a PNG packs its pixels from the most significant "
       "bit, not --bit-order=lsb"},
      {{"--keep-paths", "a.rgb", "a.idx"}, "ombrett: --keep-paths keeps the inputs' folders under --out-dir"},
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

// A large picture through a pipe or a named pipe, which can be read only
// once, is converted where it stands, beside a large file and a small
// picture: every output the bytes of its single run.
TEST_F(Batch, LargePicturesThroughPipesConvertAsAlone) {
  // 1300 x 1300 pixels are over the block threshold.
  png("-size 1300x1300 -seed 8 plasma:fractal big.png");
  png("big.png big.ppm");
  png("big.png -quality 90 big.jpg");
  png("big.png -quality 90 -interlace JPEG progressive.jpg");
  png("-size 40x30 -seed 9 plasma:fractal small.png");
  for (const std::string name : {"big.png", "big.ppm", "big.jpg", "progressive.jpg", "small.png"}) {
    ASSERT_EQ(single(name, name + ".idx").status, 0) << name;
  }
  // The writers of named pipes that the batch never opened are let go.
  const std::string feedFifos =
      "mkfifo f-png.png f-ppm.ppm f-jpg.jpg f-progressive.jpg; cat big.png > f-png.png & "
      "cat big.ppm > f-ppm.ppm & cat big.jpg > f-jpg.jpg & cat progressive.jpg > f-progressive.jpg & ";
  const std::string releaseFifos = "; s=$?; for f in f-*; do : <> \"$f\"; done; wait; exit $s";
  const std::string batch = "timeout 60 \"$OMBRETT\" -d out ";
  struct Case {
    std::string script;
    std::vector<std::pair<std::string, std::string>> outputs;  // each with the input of its single run
  };
  const Case cases[] = {
      {"cat big.png | " + batch + "/dev/stdin small.png", {{"stdin.idx", "big.png"}, {"small.idx", "small.png"}}},
      {"cat big.ppm | " + batch + "/dev/stdin small.png", {{"stdin.idx", "big.ppm"}, {"small.idx", "small.png"}}},
      {"cat big.jpg | " + batch + "/dev/stdin small.png", {{"stdin.idx", "big.jpg"}, {"small.idx", "small.png"}}},
      {feedFifos + batch + "f-png.png f-ppm.ppm f-jpg.jpg f-progressive.jpg big.png small.png" + releaseFifos,
       {{"f-png.idx", "big.png"},
        {"f-ppm.idx", "big.ppm"},
        {"f-jpg.idx", "big.jpg"},
        {"f-progressive.idx", "progressive.jpg"},
        {"big.idx", "big.png"},
        {"small.idx", "small.png"}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.script);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    const auto result = runShell(dir.path(), test.script);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> names;
    for (const auto& [output, input] : test.outputs) {
      EXPECT_EQ(readFile(dir / "out" / output), readFile(dir / "single" / (input + ".idx"))) << output;
      names.push_back(output);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(listFolder(dir / "out"), names);
  }
}

// PNGs with alpha, small and large, 8 and 16 bits, interlaced and indexed
// with tRNS, by name, through a pipe and diffused: their pixels are marked
// transparent as their rows are made, after the batch has put them in their
// lane, and each output is its single run's, tRNS and all. Without an entry
// for them, or with a palette that cannot give it, each fails with its
// single run's line and leaves nothing.
TEST_F(Batch, PicturesWithAlphaConvertAsAlone) {
  const auto withAlpha = [&](const std::string& size, const std::string& rest) {
    png("-size " + size + " -seed 8 plasma:fractal \\( -size " + size +
        " radial-gradient: \\) -alpha off -compose CopyOpacity -composite -depth " + rest);
  };
  // 1300 x 1300 pixels are over the block threshold.
  withAlpha("1300x1300", "8 big.png");
  withAlpha("1300x1300", "16 -interlace PNG big16.png");
  withAlpha("40x30", "8 sprite.png");
  png("sprite.png -colors 32 PNG8:mapped.png");
  const std::vector<std::string> pictures = {"big.png", "big16.png", "sprite.png", "mapped.png"};
  const std::vector<std::string> optionSets[] = {{"--transparent=0"}, {"--transparent=0", "--dither"}};
  for (const std::vector<std::string>& options : optionSets) {
    std::string shown;
    for (const std::string& option : options) shown += option + " ";
    SCOPED_TRACE(shown);
    for (const std::string& name : pictures) ASSERT_EQ(single(name, name, options).status, 0) << name;
    const std::string batch = "\"$OMBRETT\" -d out -t png " + shown;
    const std::pair<std::string, std::vector<std::pair<std::string, std::string>>> cases[] = {
        {batch + "big.png big16.png sprite.png mapped.png",
         {{"big.png", "big.png"},
          {"big16.png", "big16.png"},
          {"sprite.png", "sprite.png"},
          {"mapped.png", "mapped.png"}}},
        {"cat big16.png | " + batch + "/dev/stdin sprite.png big.png",
         {{"stdin.png", "big16.png"}, {"sprite.png", "sprite.png"}, {"big.png", "big.png"}}},
        {"cat big.png | " + batch + "/dev/stdin mapped.png", {{"stdin.png", "big.png"}, {"mapped.png", "mapped.png"}}},
    };
    for (const auto& [script, outputs] : cases) {
      SCOPED_TRACE(script);
      fs::remove_all(dir / "out");
      fs::create_directory(dir / "out");
      const auto result = runShell(dir.path(), script);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      std::vector<std::string> names;
      for (const auto& [output, input] : outputs) {
        EXPECT_EQ(readFile(dir / "out" / output), readFile(dir / "single" / input)) << output;
        names.push_back(output);
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(listFolder(dir / "out"), names);
    }
  }
  writeFile(dir / "dark.pal", Bytes(768, 0));
  // Without an entry, and with an entry that levels cannot give.
  const std::vector<std::string> failingSets[] = {{"-t", "png"}, {"-t", "idx", "-p", "dark.pal", "--transparent=0"}};
  for (const std::vector<std::string>& options : failingSets) {
    SCOPED_TRACE(options[1]);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    std::vector<std::string> arguments = {"-d", "out"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), pictures.begin(), pictures.end());
    const auto batch = runOmbrett(dir.path(), "", arguments);
    std::string expectedErr;
    for (const std::string& name : pictures) {
      std::vector<std::string> alone(options.begin() + 2, options.end());
      const auto result = single(name, fs::path(name).stem().string() + "." + options[1], alone);
      EXPECT_EQ(result.status, 1) << name;
      expectedErr += result.err;
    }
    expectedErr += "ombrett: 4 of 4 pictures failed\n";
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(sortedLines(batch.err), sortedLines(expectedErr));
    EXPECT_EQ(listFolder(dir / "out"), std::vector<std::string>{});
  }
}

// Pictures that cost much to decode, whatever their files weigh: progressive
// JPEGs and interlaced 16-bit PNGs of many pixels, such PNGs cut short,
// interlaced PNGs of one row wider than any photograph's, under the block
// threshold, and such rows raw and diffused. Each is converted once, alone
// among them, while the others wait holding no more than their headers:
// eight in a batch take no more memory than a single run of one and a few
// MiB for each picture thread, well within the manual's bound.
TEST_F(Batch, PicturesCostlyToDecodeTakeTheMemoryOfOneAtATime) {
  constexpr int PICTURES = 8;
  constexpr long WAITING_KIB = 8 * 1024;  // a picture thread's own, with its picture's header
  png("-size 4000x4000 gradient:red-blue -interlace JPEG -quality 50 progressive.jpg");
  png("-size 2000x2000 gradient:red-blue -depth 16 -interlace PNG interlaced.png");
  const Bytes interlaced = readFile(dir / "interlaced.png");
  writeFile(dir / "cut.png",
            Bytes(interlaced.begin(), interlaced.begin() + static_cast<std::ptrdiff_t>(interlaced.size() / 2)));
  // 16 bits and alpha: 11 MB decoded, 4 MB of pixels. Its passes hold a
  // filter byte each and the row's samples between them, all transparent:
  // its pixels are marked as its rows are made, well after it is decoded.
  constexpr std::uint32_t WIDE = 1398000;
  writeFile(dir / "row.png", testing::pngFile(WIDE, 1, 16, 6, true, Bytes(4 + std::size_t{WIDE} * 8, 0)));
  writeFile(dir / "row.rgb", randomPicture(std::size_t{WIDE} * 3));
  // Freed memory is given back at once under AddressSanitizer too.
  const std::string measured =
      "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0 exec /usr/bin/time -f 'peak %M' "
      "\"$OMBRETT\" ";
  const std::pair<std::string, std::string> cases[] = {
      {"progressive.jpg", ""},
      {"interlaced.png", ""},
      {"cut.png", ""},
      {"row.png", "--transparent=0 "},
      {"row.rgb", "--dither -w " + std::to_string(WIDE) + " "},
  };
  for (const auto& [picture, options] : cases) {
    SCOPED_TRACE(picture);
    for (const std::string folder : {"out", "copies"}) {
      fs::remove_all(dir / folder);
      fs::create_directory(dir / folder);
    }
    const auto alone = runShell(dir.path(), measured + options + picture + " single/" + picture + ".png");
    ASSERT_GT(peakKib(alone.err), 0) << alone.err;
    EXPECT_EQ(alone.status, picture == "cut.png" ? 1 : 0) << alone.err;
    std::string copies;
    for (int copy = 0; copy < PICTURES; ++copy) {
      const std::string name = numbered("p", copy, fs::path(picture).extension().string());
      fs::copy_file(dir / picture, dir / "copies" / name);
      copies += " copies/" + name;
    }
    const auto batch = runShell(dir.path(), measured + options + "-d out -t png" + copies);
    EXPECT_EQ(batch.status, alone.status == 0 ? 0 : 1) << batch.err;
    EXPECT_GT(peakKib(batch.err), 0) << batch.err;
    EXPECT_LE(peakKib(batch.err), peakKib(alone.err) + PICTURES * WAITING_KIB) << "alone " << peakKib(alone.err);
    if (alone.status != 0) continue;
    for (int copy = 0; copy < PICTURES; ++copy) {
      EXPECT_EQ(readFile(dir / "out" / numbered("p", copy, ".png")), readFile(dir / "single" / (picture + ".png")));
    }
  }
}

// A batch's memory does not grow with its pictures: 1000 small PNGs take
// no more at their peak than 10 do, each picture's palette, buffers and
// freed blocks gone or reused by the next. On one core, so that both start
// the same picture threads; the outputs are those of the single run.
TEST_F(Batch, PeakMemoryStaysFlatFromTenToAThousandPictures) {
  // The thousand names and their plans, and what a sanitizer's allocator
  // keeps a while: each picture leaving 12 KiB behind fails it.
  constexpr long MORE_KIB = 6 * 1024;
  png("-size 64x64 -seed 9 plasma:fractal -depth 8 small.png");
  ASSERT_EQ(single("small.png", "small.png").status, 0);
  const Bytes expected = readFile(dir / "single" / "small.png");
  fs::create_directory(dir / "copies");
  for (int copy = 0; copy < 1000; ++copy)
    fs::copy_file(dir / "small.png", dir / "copies" / numbered("p", copy, ".png"));
  const std::string pinned =
      "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0 exec taskset -c \"$(taskset -pc $$ | sed "
      "'s/.*: *//; s/[-,].*//')\" /usr/bin/time -f 'peak %M' \"$OMBRETT\" -d out -t png ";
  long peaks[2] = {0, 0};
  for (const int count : {10, 1000}) {
    SCOPED_TRACE(count);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    std::string names;
    for (int copy = 0; copy < count; ++copy) names += " copies/" + numbered("p", copy, ".png");
    const auto batch = runShell(dir.path(), pinned + names);
    EXPECT_EQ(batch.status, 0) << batch.err;
    peaks[count == 1000] = peakKib(batch.err);
    ASSERT_GT(peaks[count == 1000], 0) << batch.err;
    ASSERT_EQ(listFolder(dir / "out").size(), static_cast<std::size_t>(count));
    for (const int copy : {0, count / 2, count - 1}) {
      EXPECT_EQ(readFile(dir / "out" / numbered("p", copy, ".png")), expected) << copy;
    }
  }
  EXPECT_LE(peaks[1], peaks[0] + MORE_KIB) << "10 pictures: " << peaks[0] << " KiB";
}

// Under a low limit on open files, as many pictures are converted at once
// as their files allow: all 200, first new, then each replacing the last.
// The limit is the descriptors the run is handed (the listing's own counted
// with them) and a few more.
TEST_F(Batch, EveryPictureConvertsUnderALowOpenFileLimit) {
  std::vector<Bytes> inputs;
  for (int picture = 0; picture < 200; ++picture) {
    inputs.push_back(randomPicture(3000));
    writeFile(dir / numbered("p", picture, ".rgb"), inputs.back());
  }
  for (const int more : {13, 9}) {
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    for (const std::string round : {"new", "replacing"}) {
      SCOPED_TRACE(std::to_string(more) + " " + round);
      const auto batch = runShell(dir.path(), "ulimit -n $(($(ls /proc/self/fd | wc -l) + " + std::to_string(more) +
                                                  ")) && exec \"$OMBRETT\" -d out p*.rgb");
      EXPECT_EQ(batch.status, 0);
      EXPECT_EQ(batch.err, "");
      ASSERT_EQ(listFolder(dir / "out").size(), inputs.size());
      for (std::size_t at = 0; at < inputs.size(); ++at) {
        EXPECT_EQ(readFile(dir / "out" / numbered("p", static_cast<std::int64_t>(at), ".idx")),
                  testing::referenceConversion(inputs[at], testing::wellFormedPalette()));
      }
    }
  }
}

// With --keep-paths every output lands in its input's folders under the
// batch's, made where missing, "./" and "." parts dropped, through a link
// that stays inside: the bytes of its single run.
TEST_F(Batch, KeptPathsPutEachOutputInItsInputsFolders) {
  int seed = 0;
  for (const std::string name : {"a/x.png", "b/x.png", "a/b/c/x.png", "y.png", "in/z.png"}) {
    fs::create_directories((dir / name).parent_path());
    png("-size 12x9 -seed " + std::to_string(++seed) + " plasma:fractal " + name);
  }
  struct Case {
    std::string setUp;                                          // in out/, before the batch
    std::vector<std::pair<std::string, std::string>> pictures;  // input, output under out/
    std::vector<std::string> tree;
  };
  const Case cases[] = {
      {"", {{"a/x.png", "a/x.idx"}, {"b/x.png", "b/x.idx"}}, {"a", "a/x.idx", "b", "b/x.idx"}},
      {"", {{"a/b/c/x.png", "a/b/c/x.idx"}, {"a/x.png", "a/x.idx"}}, {"a", "a/b", "a/b/c", "a/b/c/x.idx", "a/x.idx"}},
      {"", {{"./a/x.png", "a/x.idx"}, {"./y.png", "y.idx"}}, {"a", "a/x.idx", "y.idx"}},
      {"", {{"a/./b//c/x.png", "a/b/c/x.idx"}}, {"a", "a/b", "a/b/c", "a/b/c/x.idx"}},
      {"mkdir -p a/b && ln -s a/b in", {{"in/z.png", "in/z.idx"}}, {"a", "a/b", "a/b/z.idx", "in"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.pictures.front().first);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    ASSERT_EQ(runShell(dir / "out", test.setUp.empty() ? "true" : test.setUp).status, 0);
    std::vector<std::string> arguments = {"-d", "out", "--keep-paths"};
    for (const auto& picture : test.pictures) arguments.push_back(picture.first);
    const auto batch = runOmbrett(dir.path(), "", arguments);
    ASSERT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(batch.err, "");
    EXPECT_EQ(tree(dir / "out"), test.tree);
    for (const auto& [input, output] : test.pictures) {
      ASSERT_EQ(single(input, "alone.idx").status, 0);
      EXPECT_EQ(readFile(dir / "out" / output), readFile(dir / "single" / "alone.idx")) << input;
    }
  }
}

// With kept paths, a name that would climb out of the batch's folder, a
// folder that leads out of it through a link or cannot be made, two
// outputs that a link inside makes one, and what the batch refuses without
// them: refused before anything is converted or made, the name told; a
// name's own form as a wrong command line.
TEST_F(Batch, KeptPathsRefusedBeforeAnyFolderIsMade) {
  for (const std::string name :
       {"a/x.rgb", "b/x.rgb", "x.rgb", "esc/x.rgb", "esc/new/x.rgb", "dangling/x.rgb", "file/x.rgb", "a/p.png",
        "real/x.rgb", "lnk/x.rgb", "real/new/x.rgb", "lnk/new/x.rgb"}) {
    fs::create_directories((dir / name).parent_path());
    writeFile(dir / name, randomPicture(3000));
  }
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink("../elsewhere", dir / "out" / "esc");
  fs::create_symlink("nowhere", dir / "out" / "dangling");
  fs::create_directory(dir / "out" / "real");
  fs::create_directory_symlink("real", dir / "out" / "lnk");
  writeFile(dir / "out" / "file", Bytes{7});
  const std::string absolute = (dir / "b" / "x.rgb").string();
  const std::string tryHelp = "Try 'ombrett --help'.\n";
  struct Case {
    std::vector<std::string> names;  // after "-d out --keep-paths", or the whole command line
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"a/x.rgb", "../x.rgb"},
       2,
       "cannot keep the folders of '../x.rgb' under 'out': its '..' climbs out\n" + tryHelp},
      {{"a/x.rgb", "a/../b/x.rgb"},
       2,
       "cannot keep the folders of 'a/../b/x.rgb' under 'out': its '..' climbs out\n" + tryHelp},
      {{"a/x.rgb", absolute},
       2,
       "cannot keep the folders of '" + absolute + "' under 'out': it is absolute\n" + tryHelp},
      {{"a/x.rgb", "esc/x.rgb"},
       1,
       "cannot convert 'esc/x.rgb' into 'out/esc/x.idx': its folder leads out of 'out' through a symbolic link\n"},
      {{"a/x.rgb", "esc/new/x.rgb"},
       1,
       "cannot convert 'esc/new/x.rgb' into 'out/esc/new/x.idx': its folder leads out of 'out' through a symbolic "
       "link\n"},
      {{"a/x.rgb", "dangling/x.rgb"}, 1, "cannot write into 'out/dangling': File exists\n"},
      {{"a/x.rgb", "file/x.rgb"}, 1, "cannot write into 'out/file': Not a directory\n"},
      {{"a/x.rgb", "./a/x.rgb"}, 1, "cannot convert both 'a/x.rgb' and './a/x.rgb' into 'out/a/x.idx'\n"},
      {{"real/x.rgb", "lnk/x.rgb"}, 1, "cannot convert both 'real/x.rgb' and 'lnk/x.rgb' into 'out/lnk/x.idx'\n"},
      {{"a/x.rgb", "real/new/x.rgb", "lnk/new/x.rgb"},
       1,
       "cannot convert both 'real/new/x.rgb' and 'lnk/new/x.rgb' into 'out/lnk/new/x.idx'\n"},
      {{"-d", ".", "--keep-paths", "-t", "png", "b/x.rgb", "a/p.png"},
       1,
       "cannot write output './a/p.png': it is the same file as the input 'a/p.png'\n"},
      {{"-d", "out", "a/x.rgb", "b/x.rgb"}, 1, "cannot convert both 'a/x.rgb' and 'b/x.rgb' into 'out/x.idx'\n"},
  };
  const auto before = tree(dir.path());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.names.back());
    std::vector<std::string> arguments = test.names;
    if (arguments.front() != "-d") arguments.insert(arguments.begin(), {"-d", "out", "--keep-paths"});
    const auto result = runOmbrett(dir.path(), "", arguments);
    EXPECT_EQ(result.status, test.status);
    EXPECT_EQ(result.err, "ombrett: " + test.err);
    EXPECT_EQ(tree(dir.path()), before);
  }
}

// The folders made take the modes that mkdir -p gives under the umask:
// one on the way lets its owner pass and make the next whatever the mask.
TEST_F(Batch, KeptFoldersTakeTheModesOfMkdirP) {
  fs::create_directories(dir / "a" / "b" / "c");
  writeFile(dir / "a" / "b" / "c" / "x.rgb", randomPicture(3000));
  for (const std::string mask : {"022", "077", "0300"}) {
    SCOPED_TRACE(mask);
    fs::remove_all(dir / "out");
    fs::remove_all(dir / "mkdir");
    fs::create_directory(dir / "out");
    // Where the mask takes the owner's writing, only a privileged run can
    // write the picture: the folders are compared all the same.
    runShell(dir.path(),
             "umask " + mask + " && mkdir -p mkdir/a/b/c && exec \"$OMBRETT\" -d out --keep-paths a/b/c/x.rgb");
    for (const std::string folder : {"a", "a/b", "a/b/c"}) {
      struct stat made {};
      struct stat reference {};
      ASSERT_EQ(stat((dir / "out" / folder).c_str(), &made), 0) << folder;
      ASSERT_EQ(stat((dir / "mkdir" / folder).c_str(), &reference), 0) << folder;
      EXPECT_EQ(made.st_mode & 07777, reference.st_mode & 07777) << folder;
    }
  }
}

// Interrupted, a batch of kept paths leaves the folders it made, which are
// harmless, and the complete pictures, but no unfinished output.
TEST_F(Batch, InterruptedKeptBatchLeavesItsFoldersAndNoUnfinishedOutput) {
  const Bytes first = randomPicture(5000);
  fs::create_directory(dir / "first");
  fs::create_directory(dir / "slow");
  writeFile(dir / "first" / "x.rgb", first);
  ASSERT_EQ(mkfifo((dir / "slow" / "x.rgb").c_str(), 0600), 0);
  ASSERT_NE(std::signal(SIGINT, SIG_DFL), SIG_ERR);

  testing::Process batch(dir.path(), "", {"-d", "out", "--keep-paths", "first/x.rgb", "slow/x.rgb"});
  testing::FifoFeed slow(dir / "slow" / "x.rgb");
  slow.write(randomPicture(40000));  // more than a chunk, then the pipe goes quiet
  ASSERT_TRUE(testing::eventually([&] {
    return fs::exists(dir / "out" / "first" / "x.idx") && fs::is_directory(dir / "out" / "slow") &&
           anyTemporaryFile(dir / "out" / "slow");
  })) << batch.err();
  batch.signal(SIGINT);
  const auto result = batch.waitBounded();
  EXPECT_EQ(result.status, 128 + SIGINT);
  EXPECT_EQ(result.err, "ombrett: interrupted by SIGINT after 1 of 2 pictures; those are complete\n");
  EXPECT_EQ(tree(dir / "out"), (std::vector<std::string>{"first", "first/x.idx", "slow"}));
  EXPECT_EQ(readFile(dir / "out" / "first" / "x.idx"),
            testing::referenceConversion(first, testing::wellFormedPalette()));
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
    runBatchOnConsole({services, services, [] { return std::make_unique<RealFiles>(); }, {}}, request);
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
