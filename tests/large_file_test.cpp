// An input past 2 GiB: the counters and the output do not wrap at 32 bits.
// The input is a sparse file and the output a named pipe read here, so the
// test needs next to no disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;

TEST(LargeFile, InputJustOverTwoGibibytes) {
  constexpr std::int64_t LENGTH = 2'147'483'650;  // 2^31 + 2: its last pixel is one byte
  constexpr std::int64_t PIXELS = (LENGTH + 2) / 3;
  testing::TempDir dir;
  testing::writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
  {
    const int fd = open((dir / "big.rgb").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::uint8_t tail[] = {252, 252, 252, 200};  // the last whole pixel, then one byte
    ASSERT_EQ(pwrite(fd, tail, sizeof tail, LENGTH - 4), 4);
    close(fd);
  }
  ASSERT_EQ(mkfifo((dir / "out.idx").c_str(), 0600), 0);

  std::int64_t received = 0;
  Bytes last;
  std::thread reader([&] {
    testing::drainFifo(dir / "out.idx", [&](const std::uint8_t* bytes, std::size_t count) {
      received += static_cast<std::int64_t>(count);
      last.insert(last.end(), bytes, bytes + count);
      if (last.size() > 8) last.erase(last.begin(), last.end() - 8);
    });
  });
  const auto result = testing::runOmbrett(dir.path(), "big.rgb\nout.idx\n");
  reader.join();

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(received, PIXELS);
  // Black all along, then (252, 252, 252), then 200 completed by two blanks.
  EXPECT_EQ(last,
            (Bytes{0, 0, 0, 0, 0, 0, 255, testing::onlyMatchingEntry(200, 32, 32, testing::wellFormedPalette())}));
  const std::string counters =
      " In Byte: " + std::to_string(3 * PIXELS) + "\nOut Byte: " + std::to_string(PIXELS) + "\n";
  EXPECT_TRUE(result.out.ends_with(counters)) << result.out;
}

}  // namespace
}  // namespace ombrett
