// A PNG's image data large enough to be inflated on a thread of its own,
// a few blocks ahead of the rows unfiltered: libspng's bytes, read in
// pieces of every size; and whatever fails on that thread (a CRC, the
// stream, the file's read) reaches the caller as on one thread, in the
// order the file gives it, while a source given up half way stops it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <system_error>

#include "errors.h"
#include "memory_services.h"
#include "png_image_data.h"
#include "png_source.h"
#include "test_support.h"
#include "threads.h"

namespace ombrett {
namespace {

using testing::Bytes;

constexpr std::uint32_t WIDTH = 700;
constexpr std::uint32_t HEIGHT = 2100;  // 3 bytes a pixel: past LEAST_PIPELINED_BYTES
constexpr std::size_t ROW_BYTES = std::size_t{WIDTH} * 3;
constexpr std::size_t CHUNK_BYTES = 50000;

// Rows of each filter in turn, of bytes that compress a little.
Bytes filteredRows(std::mt19937& random) {
  Bytes rows;
  rows.reserve(HEIGHT * (ROW_BYTES + 1));
  for (std::uint32_t row = 0; row < HEIGHT; ++row) {
    rows.push_back(static_cast<std::uint8_t>(row % 5));
    for (std::size_t byte = 0; byte < ROW_BYTES; ++byte) rows.push_back(static_cast<std::uint8_t>(random() % 16));
  }
  return rows;
}

Bytes compressed(const Bytes& rows) {
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  Bytes out(size);
  compress2(out.data(), &size, rows.data(), static_cast<uLong>(rows.size()), 1);
  out.resize(size);
  return out;
}

// An 8-bit RGB PNG of the stream in IDAT chunks of CHUNK_BYTES, the CRC of
// chunk `badCrc` (if any) wrong.
Bytes rgbPng(const Bytes& stream, std::optional<std::size_t> badCrc = std::nullopt) {
  Bytes file = testing::pngFile(WIDTH, HEIGHT, 8, 2, false, {0});  // the signature and IHDR taken from it
  file.resize(8 + 25);
  const auto be32 = [&](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(value >> shift));
  };
  const auto chunk = [&](const char* type, const std::uint8_t* data, std::size_t length, bool bad) {
    be32(static_cast<std::uint32_t>(length));
    const std::size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data, data + length);
    be32(static_cast<std::uint32_t>(crc32(0, file.data() + start, static_cast<uInt>(file.size() - start))) ^
         (bad ? 1u : 0u));
  };
  for (std::size_t at = 0, index = 0; at < stream.size(); at += CHUNK_BYTES, ++index) {
    chunk("IDAT", stream.data() + at, std::min(CHUNK_BYTES, stream.size() - at), badCrc == index);
  }
  chunk("IEND", nullptr, 0, false);
  return file;
}

struct Run {
  MemoryServices services;
  std::unique_ptr<PngSource> source;
};

std::unique_ptr<Run> open(const Bytes& png, PngDecoding decoding, std::optional<std::int64_t> readFailsFrom = {}) {
  auto run = std::make_unique<Run>();
  run->services.files["in.png"] = png;
  run->services.readFailsFrom = readFailsFrom;
  run->services.openInput("in.png", INPUT_CHANNEL);
  run->source = std::make_unique<PngSource>(std::make_unique<RawSource>(run->services, INPUT_CHANNEL), "'in.png'",
                                            Warn{}, DEFAULT_MOST_PIXELS, AlphaUse{}, decoding);
  return run;
}

Bytes readAll(PngSource& source, std::size_t piece) {
  Bytes all, buffer(piece);
  while (const std::size_t got = source.read(buffer)) all.insert(all.end(), buffer.begin(), buffer.begin() + got);
  return all;
}

// What reading the whole picture throws, "" where nothing.
std::string failure(const Bytes& png, std::optional<std::int64_t> readFailsFrom = {}) {
  try {
    const auto run = open(png, PngDecoding::OWN_WHERE_IT_CAN, readFailsFrom);
    EXPECT_TRUE(run->source->decodesOwnData());
    readAll(*run->source, 1 << 16);
  } catch (const Error& error) {
    return error.what();
  }
  return "";
}

class PngPipeline : public ::testing::Test {
 protected:
  std::mt19937 random{21};
  const Bytes rows = filteredRows(random);
  const Bytes stream = compressed(rows);
};

TEST_F(PngPipeline, GivesTheCodecsBytesInPiecesOfAnySize) {
  ASSERT_GE(std::size_t{HEIGHT} * ROW_BYTES, LEAST_PIPELINED_BYTES);
  const Bytes png = rgbPng(stream);
  const auto reference = open(png, PngDecoding::CODEC);
  const Bytes expected = readAll(*reference->source, 1 << 16);
  ASSERT_EQ(expected.size(), std::size_t{HEIGHT} * ROW_BYTES);
  for (const std::size_t piece : {1000, 4093, 1 << 20}) {
    SCOPED_TRACE(piece);
    const auto run = open(png, PngDecoding::OWN_WHERE_IT_CAN);
    ASSERT_TRUE(run->source->decodesOwnData());
    EXPECT_EQ(readAll(*run->source, piece), expected);
    EXPECT_TRUE(run->source->atEnd());
  }
}

TEST_F(PngPipeline, WhatFailsOnTheInflatingThreadReachesTheCaller) {
  const std::string cannot = "cannot read input 'in.png': ";
  const std::size_t chunks = (stream.size() + CHUNK_BYTES - 1) / CHUNK_BYTES;
  ASSERT_GE(chunks, 10u);
  EXPECT_EQ(failure(rgbPng(stream, 3)), cannot + "invalid chunk checksum");
  EXPECT_EQ(failure(rgbPng(stream, chunks - 1)), cannot + "invalid chunk checksum");
  Bytes trailing = stream;
  trailing.push_back(0);
  EXPECT_EQ(failure(rgbPng(trailing)), cannot + "bytes follow the image data's end in its IDAT chunk");
  const Bytes png = rgbPng(stream);
  EXPECT_EQ(failure(Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2))),
            cannot + "end of stream");
  // The file's own error, from a read half way.
  EXPECT_EQ(failure(png, static_cast<std::int64_t>(png.size() / 2)), cannot + "Input/output error");
}

// A bad filter late in the picture and a CRC after it: the filter, as the
// file gives them, though the inflating thread met the CRC first.
TEST_F(PngPipeline, FailuresComeInTheFilesOrder) {
  Bytes badFilter = rows;
  badFilter[(HEIGHT - 300) * (ROW_BYTES + 1)] = 7;
  const Bytes bad = compressed(badFilter);
  const std::size_t chunks = (bad.size() + CHUNK_BYTES - 1) / CHUNK_BYTES;
  EXPECT_EQ(failure(rgbPng(bad, chunks - 1)), "cannot read input 'in.png': invalid scanline filter");
}

// Given up after a few rows, or before any, the source stops its thread.
TEST_F(PngPipeline, ASourceGivenUpStopsItsThread) {
  const Bytes png = rgbPng(stream);
  const auto reference = open(png, PngDecoding::CODEC);
  Bytes expected(500 * ROW_BYTES);
  ASSERT_EQ(readFully(*reference->source, expected), expected.size());
  for (const std::size_t rowsRead : {0, 1, 500}) {
    SCOPED_TRACE(rowsRead);
    const auto run = open(png, PngDecoding::OWN_WHERE_IT_CAN);
    run->source->begin();
    Bytes read(rowsRead * ROW_BYTES);
    ASSERT_EQ(readFully(*run->source, read), read.size());
    EXPECT_TRUE(std::equal(read.begin(), read.end(), expected.begin()));
  }
}

// Threads that the system refuses.
class RefusedThreads final : public Threads {
 public:
  std::jthread start(std::function<void(std::stop_token)>) override {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
};

// Refused its thread, the image data is inflated on the caller's.
TEST_F(PngPipeline, ARefusedThreadLeavesTheRowsToTheCaller) {
  const Bytes png = rgbPng(stream);
  const auto reference = open(png, PngDecoding::CODEC);
  const Bytes expected = readAll(*reference->source, 1 << 16);
  // The file from the first IDAT chunk's data on.
  const std::size_t data = 8 + 25 + 8;
  MemoryServices services;
  services.files["data"] = Bytes(png.begin() + static_cast<std::ptrdiff_t>(data), png.end());
  services.openInput("data", INPUT_CHANNEL);
  RawSource file(services, INPUT_CHANNEL);
  RefusedThreads threads;
  PngImageData imageData(file, static_cast<std::uint32_t>(std::min(CHUNK_BYTES, stream.size())), {HEIGHT, ROW_BYTES, 3},
                         "cannot read input 'in.png'", &threads);
  Bytes rows;
  for (std::uint32_t row = 0; row < HEIGHT; ++row) {
    const std::uint8_t* bytes = imageData.nextRow();
    rows.insert(rows.end(), bytes, bytes + ROW_BYTES);
  }
  EXPECT_EQ(rows, expected);
}

// The file of the image data that runs out of memory once `from` bytes are
// read, as a read that needs a buffer would.
class OutOfMemoryFrom final : public PixelSource {
 public:
  OutOfMemoryFrom(PixelSource& file, std::size_t from) : file_(file), left_(from) {}
  std::size_t read(std::span<std::uint8_t> into) override {
    if (left_ == 0) throw std::bad_alloc();
    const std::size_t got = file_.read(into.first(std::min(into.size(), left_)));
    left_ -= got;
    return got;
  }
  bool atEnd() override { return file_.atEnd(); }
  bool ready() override { return true; }
  std::optional<std::int64_t> length() override { return std::nullopt; }

 private:
  PixelSource& file_;
  std::size_t left_;
};

// Out of memory on the inflating thread, the caller gets the rows inflated
// before it, the same as the codec's, then the bad_alloc itself, where the
// next rows would have come; given up there, the source stops its thread.
TEST_F(PngPipeline, RunningOutOfMemoryOnTheInflatingThreadReachesTheCaller) {
  const Bytes png = rgbPng(stream);
  const auto reference = open(png, PngDecoding::CODEC);
  const Bytes expected = readAll(*reference->source, 1 << 16);
  const std::size_t data = 8 + 25 + 8;  // the file from the first IDAT chunk's data on
  const std::size_t fileBytes = png.size() - data;
  for (const std::size_t from : {std::size_t{0}, fileBytes / 3, 2 * fileBytes / 3}) {
    SCOPED_TRACE(from);
    MemoryServices services;
    services.files["data"] = Bytes(png.begin() + static_cast<std::ptrdiff_t>(data), png.end());
    services.openInput("data", INPUT_CHANNEL);
    RawSource raw(services, INPUT_CHANNEL);
    OutOfMemoryFrom file(raw, from);
    SignalFreeThreads threads;
    PngImageData imageData(file, static_cast<std::uint32_t>(std::min(CHUNK_BYTES, stream.size())),
                           {HEIGHT, ROW_BYTES, 3}, "cannot read input 'in.png'", &threads);
    std::uint32_t row = 0;
    try {
      for (; row < HEIGHT; ++row) {
        const std::uint8_t* bytes = imageData.nextRow();
        ASSERT_TRUE(std::equal(bytes, bytes + ROW_BYTES, expected.begin() + std::ptrdiff_t{row} * ROW_BYTES))
            << "row " << row;
      }
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::bad_alloc&) {
      // The rows before the read that failed, not all of them.
      EXPECT_LT(row, HEIGHT);
      if (from == 0) {
        EXPECT_EQ(row, 0u);
      } else {
        EXPECT_GT(row, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace ombrett
