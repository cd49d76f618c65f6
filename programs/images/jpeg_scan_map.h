// Where the MCUs of a baseline JPEG's scan begin, found on several threads
// although its data has no restart markers. The data is cut into pieces,
// one a thread; each thread decodes its piece from the piece's first byte
// as if an MCU began there (the first piece's truly does), noting where its
// first blocks begin, and then goes on past its piece's end until it meets
// a block that the next piece's thread began in the same place, at the
// same block of an MCU: from there on the two decode alike, as Huffman
// codes fall back into step within a few blocks. Where they never meet,
// it decodes the next piece itself. Chained from the first piece, each
// piece's MCUs are then numbered and their DC values known.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "jpeg_huffman.h"
#include "threads.h"

namespace ombrett {

class JpegScanMap {
 public:
  // The map of the scan whose data begins at `dataStart` in a file of
  // `fileBytes`, on up to `count` threads; none where its data is not
  // sound to its last MCU (a code no table has, the data ending first) or
  // holds bytes after it, where one decoder then tells what is wrong.
  static std::optional<JpegScanMap> find(const JpegScanLayout& layout, const JpegReadAt& readAt, std::int64_t dataStart,
                                         std::int64_t fileBytes, Threads& threads, int count);
  // Where MCU `mcu` begins; none where the file no longer holds what it held.
  std::optional<JpegEntry> entry(const JpegScanLayout& layout, const JpegReadAt& readAt, std::uint64_t mcu) const;

  // An MCU's entry, for every MCUS_APART of them.
  struct Mark {
    std::uint64_t mcu = 0;
    JpegEntry entry;
  };
  static constexpr std::uint64_t MCUS_APART = 64;
  const std::vector<Mark>& marks() const { return marks_; }

 private:
  std::vector<Mark> marks_;
};

}  // namespace ombrett
