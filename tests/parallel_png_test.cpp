// The indexed PNG compressed on several threads: the same file on one, two
// and eight threads (or none allowed), whatever the width and however short
// the last block; its indices those of the raw output, as libspng and
// ImageMagick decode it; its size at the default level next to one zlib
// stream's of the same rows; every level from 0 to 9, on noisy, smooth and
// flat indices, as Pillow and ImageMagick decode it and the same on 1, 2 and
// 15 threads; pictures just under and over a block, each block but the last
// ending in an empty stored block; and a write failing anywhere among the
// blocks leaves no file.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "console_runs.h"
#include "memory_services.h"
#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;

// The data of every IDAT chunk, joined: the zlib stream.
Bytes pictureData(const Bytes& png) {
  Bytes data;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t length =
        std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 | std::size_t{png[at + 2]} << 8 | png[at + 3];
    if (std::equal(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                   "IDAT")) {
      data.insert(data.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                  png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    }
    at += 12 + length;
  }
  return data;
}

// A picture whose rows repeat earlier ones here and there, so that the
// compression refers back across the blocks' edges, the rest random.
Bytes picture(int width, int height, std::mt19937& random) {
  const std::size_t row = 3 * static_cast<std::size_t>(width);
  Bytes bytes = testing::randomBytes(row * static_cast<std::size_t>(height), random);
  for (int y = 2; y < height; y += 3) {
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(y - 1 - y % 2));
    std::copy_n(from, row, bytes.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(y)));
  }
  return bytes;
}

struct PngRun {
  MemoryServices services;
  ConversionRequest request;
  // Converts `input`, `width` pixels a row, in blocks on `threads` threads
  // from the first byte on, the picture compressed in blocks of about
  // `blockBytes`.
  PngRun(const Bytes& input, int width, int threads, std::size_t blockBytes) {
    services.files["in.rgb"] = input;
    services.files["RGB.PAL"] = testing::toBytes(testing::wellFormedPalette());
    request.input = Endpoint{"in.rgb"};
    request.output = Endpoint{"out.png"};
    request.width = width;
    request.tuning = Tuning{threads, 0, 1, std::size_t{1} << 30};
    request.tuning.pngBlockBytes = blockBytes;
  }
  Bytes output() {
    runOnConsole(services.all(), request);
    return services.files.at("out.png");
  }
};

// What ImageMagick shows of the picture: each index as its entry's colour.
void expectImageMagickShows(const Bytes& png, const Bytes& indices) {
  const testing::TempDir dir;
  testing::writeFile(dir / "out.png", png);
  ASSERT_EQ(testing::imageMagick(dir.path(), "out.png -depth 8 rgb:shown.rgb"), 0)
      << "ImageMagick (./setup.sh --tests)";
  const Bytes shown = testing::readFile(dir / "shown.rgb");
  const PaletteTable palette = testing::wellFormedPalette();
  ASSERT_EQ(shown.size(), 3 * indices.size());
  for (std::size_t pixel = 0; pixel < indices.size(); ++pixel) {
    for (std::size_t component = 0; component < 3; ++component) {
      ASSERT_EQ(shown[3 * pixel + component], palette[3 * std::size_t{indices[pixel]} + component]) << pixel;
    }
  }
}

TEST(ParallelPng, TheSameFileOnAnyNumberOfThreadsWithTheRawOutputsIndices) {
  struct Case {
    int width, height;
    std::size_t blockBytes;
  };
  const Case cases[] = {
      {1, 5003, 1000},         // 500 rows a block, the last of 3
      {7, 1203, 1000},         // 125 rows a block, the last of 78
      {10000, 30, 256 << 10},  // 27 rows a block, the last of 3
      {10000, 61, 30000},      // 3 rows a block, the last of 1
  };
  std::mt19937 random(17);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const Bytes input = picture(c.width, c.height, random);
    const Bytes indices = testing::referenceConversion(input, testing::wellFormedPalette());
    const Bytes png = PngRun(input, c.width, 1, c.blockBytes).output();
    const testing::IndexedPicture decoded = testing::decodeIndexedPng(png);
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_EQ(decoded.colourMap, testing::toBytes(testing::wellFormedPalette()));
    ASSERT_EQ(decoded.indices, indices);
    expectImageMagickShows(png, indices);
    for (const int threads : {2, 8}) {
      PngRun run(input, c.width, threads, c.blockBytes);
      EXPECT_EQ(run.output(), png) << threads << " threads";
      EXPECT_GE(run.services.threadsStarted, threads);
    }
    PngRun refused(input, c.width, 8, c.blockBytes);
    refused.services.threadsAllowed = 0;  // the blocks compressed on the main thread
    EXPECT_EQ(refused.output(), png) << "no thread allowed";
  }
}

// The rows as the picture holds them: a filter byte of 0 before each.
Bytes unfilteredRows(const Bytes& indices, std::size_t width) {
  Bytes rows;
  for (std::size_t at = 0; at < indices.size(); at += width) {
    rows.push_back(0);
    rows.insert(rows.end(), indices.begin() + static_cast<std::ptrdiff_t>(at),
                indices.begin() + static_cast<std::ptrdiff_t>(at + width));
  }
  return rows;
}

std::size_t oneStreamSize(const Bytes& rows, int level) {
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, rows.data(), static_cast<uLong>(rows.size()), level), Z_OK);
  return size;
}

class ParallelPngLevels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::imageMagick(dir.path(), "-size 1500x1000 -seed 3 plasma:fractal -depth 8 rgb:photo.rgb"), 0)
        << "ImageMagick (./setup.sh --tests)";
    input = testing::readFile(dir / "photo.rgb");
    indices = testing::referenceConversion(input, testing::wellFormedPalette());
  }
  testing::TempDir dir;
  Bytes input, indices;
};

// Six blocks at the default size: the cuts cost under 1 % against one
// stream of the same rows at the same level.
TEST_F(ParallelPngLevels, AtTheDefaultLevelWithinOnePercentOfOneStream) {
  const Bytes png = PngRun(input, 1500, 8, Tuning{}.pngBlockBytes).output();
  ASSERT_EQ(testing::decodeIndexedPng(png).indices, indices);
  const std::size_t ours = pictureData(png).size();
  const std::size_t one = oneStreamSize(unfilteredRows(indices, 1500), 6);
  EXPECT_LE(ours, one + one / 100) << ours << " bytes against one stream's " << one;
}

TEST_F(ParallelPngLevels, EveryLevelGivesTheSamePicture) {
  std::vector<std::size_t> sizes;
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    PngRun run(input, 1500, 4, 256 << 10);
    run.request.pngLevel = level;
    const Bytes png = run.output();
    ASSERT_EQ(testing::decodeIndexedPng(png).indices, indices);
    const Bytes data = pictureData(png);
    // The zlib header names the level's class: 0 for 0 and 1, 1 for 2 to 5, 2 for 6, 3 above.
    const int levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data[1] >> 6, levelClass);
    sizes.push_back(data.size());
  }
  // Level 0 stores the rows; level 9 compresses at least as well as 1.
  EXPECT_GE(sizes[0], indices.size() + 1000);
  EXPECT_LE(sizes[9], sizes[1]);
  expectImageMagickShows(
      [&] {
        PngRun run(input, 1500, 2, 256 << 10);
        run.request.pngLevel = 0;
        return run.output();
      }(),
      indices);
}

// The indices that Pillow opens from the PNG file `name` in `folder`, or
// none where it does not open a picture of mode P.
Bytes pillowIndices(const std::filesystem::path& folder, const std::string& name) {
  const auto result = testing::runShell(folder,
                                        "/usr/bin/python3 -c '\n"
                                        "import sys\n"
                                        "from PIL import Image\n"
                                        "im = Image.open(sys.argv[1])\n"
                                        "sys.stdout.buffer.write(im.tobytes() if im.mode == \"P\" else b\"\")\n"
                                        "' " +
                                            name);
  EXPECT_EQ(result.status, 0) << "Pillow (./setup.sh --tests): " << result.err;
  return Bytes(result.out.begin(), result.out.end());
}

// Noisy indices (random colours), smooth ones (the plasma) and flat ones
// (one colour), at every level, in many blocks: the same file on 1, 2 and
// 15 threads, whose indices Pillow and ImageMagick decode.
TEST_F(ParallelPngLevels, EveryLevelOnNoisySmoothAndFlatIndicesAsPillowAndImageMagickDecodeThem) {
  const std::size_t bytes = 3 * 1500 * 300;  // 300 rows
  std::mt19937 random(31);
  const Bytes noisy = testing::randomBytes(bytes, random);
  const Bytes smooth(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(bytes));
  const Bytes flat(bytes, 77);
  const std::pair<const char*, const Bytes*> pictures[] = {{"noisy", &noisy}, {"smooth", &smooth}, {"flat", &flat}};
  for (const auto& [name, picture] : pictures) {
    const Bytes expected = testing::referenceConversion(*picture, testing::wellFormedPalette());
    for (int level = 0; level <= 9; ++level) {
      SCOPED_TRACE(std::string(name) + " at level " + std::to_string(level));
      const auto write = [&](int threads) {
        PngRun run(*picture, 1500, threads, 30 << 10);  // 14 blocks of 21 rows and one of 6
        run.request.pngLevel = level;
        return run.output();
      };
      const Bytes png = write(1);
      EXPECT_EQ(write(2), png);
      EXPECT_EQ(write(15), png);
      testing::writeFile(dir / "level.png", png);
      ASSERT_EQ(pillowIndices(dir.path(), "level.png"), expected);
      expectImageMagickShows(png, expected);
    }
  }
}

// The IDAT chunks' data, one a block.
std::vector<Bytes> idatChunks(const Bytes& png) {
  std::vector<Bytes> chunks;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t length =
        std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 | std::size_t{png[at + 2]} << 8 | png[at + 3];
    if (std::equal(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                   "IDAT")) {
      chunks.emplace_back(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                          png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    }
    at += 12 + length;
  }
  return chunks;
}

// Rows of 99 indices and a filter byte in blocks of 1000 bytes: 10 rows a
// block. Pictures a row short of a block, of one, a row over, a row short
// of two, of two and a row over, at each library's levels: one chunk a
// block, each but the last ending in an empty stored block (three bits of
// 0, then the length 0 and its complement on whole bytes), the last in the
// Adler-32; decoded as the raw output's indices, the same on 1 and 15
// threads.
TEST(ParallelPng, PicturesJustUnderAndOverABlock) {
  std::mt19937 random(41);
  for (const int height : {9, 10, 11, 19, 20, 21}) {
    const Bytes input = picture(99, height, random);
    const Bytes indices = testing::referenceConversion(input, testing::wellFormedPalette());
    for (const int level : {1, 2, 3, 5, 6, 9}) {
      SCOPED_TRACE(std::to_string(height) + " rows at level " + std::to_string(level));
      PngRun run(input, 99, 1, 1000);
      run.request.pngLevel = level;
      const Bytes png = run.output();
      ASSERT_EQ(testing::decodeIndexedPng(png).indices, indices);
      PngRun threaded(input, 99, 15, 1000);
      threaded.request.pngLevel = level;
      EXPECT_EQ(threaded.output(), png);
      const std::vector<Bytes> chunks = idatChunks(png);
      ASSERT_EQ(chunks.size(), static_cast<std::size_t>((height + 9) / 10));
      for (std::size_t block = 0; block + 1 < chunks.size(); ++block) {
        const Bytes& data = chunks[block];
        ASSERT_GE(data.size(), 5u);
        EXPECT_EQ(Bytes(data.end() - 4, data.end()), (Bytes{0x00, 0x00, 0xff, 0xff})) << "block " << block;
      }
      const Bytes& last = chunks.back();
      ASSERT_GE(last.size(), 4u);
      uLong adler = adler32(0, nullptr, 0);
      const Bytes rows = unfilteredRows(indices, 99);
      adler = adler32(adler, rows.data(), static_cast<uInt>(rows.size()));
      EXPECT_EQ(Bytes(last.end() - 4, last.end()),
                (Bytes{static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
                       static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)}));
    }
  }
}

// The command line takes --png-level 0 to 9, and nothing else.
TEST_F(ParallelPngLevels, TheLevelFromTheCommandLine) {
  testing::writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
  for (const std::string level : {"0", "9"}) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--png-level=" + level}, std::vector<std::string>{"--png-level", level}}) {
      std::vector<std::string> all = arguments;
      all.insert(all.end(), {"--width", "1500", "photo.rgb", "out.png"});
      const auto result = testing::runOmbrett(dir.path(), "", all);
      ASSERT_EQ(result.status, 0) << result.err;
      const Bytes png = testing::readFile(dir / "out.png");
      EXPECT_EQ(testing::decodeIndexedPng(png).indices, indices);
      EXPECT_EQ(pictureData(png)[1] >> 6, level == "0" ? 0 : 3);
    }
  }
  for (const std::string wrong : {"10", "-1", "x", ""}) {
    const auto result =
        testing::runOmbrett(dir.path(), "", {"--png-level=" + wrong, "--width", "1500", "photo.rgb", "bad.png"});
    EXPECT_EQ(result.status, 2) << wrong;
    EXPECT_EQ(result.err,
              "ombrett: the PNG level '" + wrong + "' is not a whole number from 0 to 9\nTry 'ombrett --help'.\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.png"));
  }
}

// A write that fails among the blocks, at the head, in the first block's
// chunk, in the middle or at the end, ends the run with the write's own
// message while the threads compress, and leaves no file.
TEST(ParallelPng, AWriteFailingAmongTheBlocksLeavesNothing) {
  std::mt19937 random(23);
  const Bytes input = picture(100, 300, random);
  const Bytes png = PngRun(input, 100, 8, 1000).output();  // 30 blocks of 10 rows
  const auto length = static_cast<std::int64_t>(png.size());
  for (const std::int64_t place :
       {std::int64_t{0}, std::int64_t{40}, length / 3, length / 2, length - 13, length - 1}) {
    SCOPED_TRACE("failing at byte " + std::to_string(place));
    PngRun run(input, 100, 8, 1000);
    run.services.writeFailsFrom = place;
    try {
      run.output();
      ADD_FAILURE() << "the run went through";
    } catch (const Error& error) {
      EXPECT_STREQ(error.what(), "cannot write output 'out.png': No space left on device");
    }
    EXPECT_FALSE(run.services.closed);
    EXPECT_FALSE(run.services.files.contains("out.png"));
  }
}

}  // namespace
}  // namespace ombrett
