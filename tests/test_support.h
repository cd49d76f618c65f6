// Palettes, a plain reference conversion, and files and processes for the
// end-to-end tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "levels_matcher.h"

namespace ombrett::testing {

using Bytes = std::vector<std::uint8_t>;

// How many times longer than a plain build the program and the tests may
// take under AddressSanitizer and UndefinedBehaviorSanitizer, which slow
// them two to three times over: every bound on a wait allows for it, so that
// only a program that is stuck, not a slow build, fails one.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int SANITIZER_SLOWDOWN = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
inline constexpr int SANITIZER_SLOWDOWN = 5;
#else
inline constexpr int SANITIZER_SLOWDOWN = 1;
#endif
#else
inline constexpr int SANITIZER_SLOWDOWN = 1;
#endif
// Whether the build's sanitizer reserves more address space than a limit on
// it (RLIMIT_AS) leaves, so that no run under one can start:
// AddressSanitizer's and ThreadSanitizer's shadow memory. Tests of runs under
// such a limit are not built there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OMBRETT_SANITIZER_RESERVES_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OMBRETT_SANITIZER_RESERVES_ADDRESS_SPACE 1
#endif
#endif
#ifndef OMBRETT_SANITIZER_RESERVES_ADDRESS_SPACE
#define OMBRETT_SANITIZER_RESERVES_ADDRESS_SPACE 0
#endif
// A bound on a wait, `plain` in a plain build.
constexpr std::chrono::milliseconds allowed(std::chrono::milliseconds plain) { return plain * SANITIZER_SLOWDOWN; }

// Entry 32r + 8g + b holds (36r, 84g, 36b): every colour once.
PaletteTable wellFormedPalette();
// A random permutation of the well-formed palette, each component anywhere
// within its level.
PaletteTable shuffledWellFormedPalette(std::mt19937& random);
Bytes randomBytes(std::size_t count, std::mt19937& random);
Bytes toBytes(const PaletteTable& palette);

// The matching rule as it is defined, and the one reference that every
// test checks the program against: every palette entry, in ascending
// order, whose three levels (the components divided by 36, 84 and 36) equal
// the pixel's.
Bytes matchingEntries(std::uint8_t first, std::uint8_t second, std::uint8_t third, const PaletteTable& palette);
// The one entry that matches a pixel under a palette with every colour once
// (a test fails where there is not exactly one).
std::uint8_t onlyMatchingEntry(std::uint8_t first, std::uint8_t second, std::uint8_t third,
                               const PaletteTable& palette);

// What the conversion must write: the input walked three bytes at a time, a
// trailing group completed with blanks, each pixel's matching entries.
Bytes referenceConversion(const Bytes& input, const PaletteTable& palette);
// Floyd-Steinberg in sRGB values as the rule reads, every row left to
// right or alternately, through a palette of every colour level.
Bytes floydSteinberg(const Bytes& pixels, int width, const PaletteTable& palette, bool serpentine);

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes readFile(const std::filesystem::path& path);
// The names in a folder, sorted.
std::vector<std::string> listFolder(const std::filesystem::path& folder);

// Where most runs of the built program start: a fresh folder holding
// "in.rgb", 100,000 random bytes drawn from `seed`, and the well-formed
// palette as "RGB.PAL".
struct PictureFolder {
  explicit PictureFolder(unsigned seed);
  // What converting `bytes` under that palette must give.
  static Bytes expected(const Bytes& bytes);
  Bytes expected() const { return expected(input); }

  TempDir dir;
  Bytes input;
};

// ImageMagick's convert, run in `folder` with `arguments` as a shell reads
// them; returns its status.
int imageMagick(const std::filesystem::path& folder, const std::string& arguments);

// A chunk of a PNG file: its type and its data.
struct Chunk {
  const char* type;
  Bytes data;
};

// A PNG file of one IHDR, the `extra` chunks, an optional PLTE, and one IDAT
// holding `rows` (each row its filter byte and samples) as zlib compresses
// them.
Bytes pngFile(std::uint32_t width, std::uint32_t height, int bitDepth, int colourType, bool interlaced,
              const Bytes& rows, const Bytes& plte = {}, const std::vector<Chunk>& extra = {});

// The peak resident memory, in KiB, that /usr/bin/time -f 'peak %M'
// reported last on standard error, or -1.
long peakKib(const std::string& err);

// An indexed PNG as it stands in the file: its size, its bit depth, its
// colour map (three bytes an entry) and its indices, one a pixel whatever
// the depth; all empty for any other picture or one that does not decode.
struct IndexedPicture {
  int width = 0, height = 0;
  int bitDepth = 0;
  Bytes colourMap;
  Bytes indices;
};
IndexedPicture decodeIndexedPng(const Bytes& png);
// The picture as an indexed PNG of its bit depth, interlaced or not, with a
// tRNS chunk of `alphas` where given, written by the codec from the indices
// as they stand, none checked against the colour map.
Bytes encodeIndexedPng(const IndexedPicture& picture, bool interlaced = false, const Bytes& alphas = {});

// The packing as it is defined: each row's indices in `bits` bits, the
// first in the byte's most significant bits, the row's last byte filled
// with zero bits.
Bytes packedByDefinition(const Bytes& indices, int bits, int width);

// How far a picture is from the original once both are averaged over 4 x 4
// boxes, as ImageMagick measures it (RMSE, 0 to 1), both in `folder`: the
// sRGB values averaged, or with `linearLight` the light, as the eye mixes it.
double boxError(const std::filesystem::path& folder, const std::string& original, const std::string& result,
                bool linearLight = false);

struct RunResult {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};
// The built program, started in `folder` with `input` as its standard input
// and its two output streams collected in files.
class Process {
 public:
  Process(const std::filesystem::path& folder, const std::string& input,
          const std::vector<std::string>& arguments = {});
  // Any program: command[0] is its path.
  struct Command {
    std::vector<std::string> argv;
  };
  Process(const std::filesystem::path& folder, const std::string& input, const Command& command);
  ~Process();
  void signal(int number) const;
  int pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits for the end; the result carries both streams.
  RunResult wait();
  // Waits ten seconds at most (allowed for the sanitizers); a process still
  // running then is killed and its status is -1.
  RunResult waitBounded();

 private:
  TempDir streams_;
  int pid_ = -1;
};

// Runs the built program in `folder` with `input` as its standard input.
RunResult runOmbrett(const std::filesystem::path& folder, const std::string& input,
                     const std::vector<std::string>& arguments = {});
// The indices of raw `pixels`, `width` wide, converted in `folder` with
// `options` (as in.rgb to out.idx); the run must succeed.
Bytes convertRaw(const std::filesystem::path& folder, const Bytes& pixels, int width, std::vector<std::string> options);
// A shell script run in `folder`, the program's path in $OMBRETT.
RunResult runShell(const std::filesystem::path& folder, const std::string& script, const std::string& input = "");
// Polls `condition` every few milliseconds for up to ten seconds (allowed
// for the sanitizers).
bool eventually(const std::function<bool()>& condition);
std::string ombrettBinary();

// Everything written to a named pipe, read until its writer closes it. It
// waits ten seconds at most (allowed for the sanitizers) for the writer and
// for each piece, so a program that failed before opening the pipe fails the
// test rather than hang it.
Bytes drainFifo(const std::filesystem::path& path);
// The same, each piece handed to `take` as it comes.
void drainFifo(const std::filesystem::path& path, const std::function<void(const std::uint8_t*, std::size_t)>& take);

// The writing end of a named pipe that the program reads. Opening waits, for
// ten seconds at most (allowed for the sanitizers), until the program has
// opened the other end.
class FifoFeed {
 public:
  explicit FifoFeed(const std::filesystem::path& path);
  ~FifoFeed();
  FifoFeed(const FifoFeed&) = delete;
  FifoFeed& operator=(const FifoFeed&) = delete;
  bool isOpen() const { return fd_ >= 0; }
  // Writes `count` bytes of `bytes` from `from`, all of them by default.
  void write(const Bytes& bytes, std::size_t from = 0, std::size_t count = SIZE_MAX);
  void close();

 private:
  int fd_ = -1;
};

}  // namespace ombrett::testing
