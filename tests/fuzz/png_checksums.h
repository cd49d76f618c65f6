// PNG bytes with every chunk's checksum made right, so that a fuzz target
// goes past the checksums into what the chunks hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrett::fuzz {

inline std::uint32_t crc32(const std::uint8_t* bytes, std::size_t count) {
  static const auto table = [] {
    std::vector<std::uint32_t> entries(256);
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < count; ++i) c = table[(c ^ bytes[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

inline std::uint32_t bigEndian(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// The same bytes with the checksum of every whole chunk after the signature
// put right; true where any changed.
inline bool withChecksumsMended(std::vector<std::uint8_t>& png) {
  bool changed = false;
  std::size_t at = 8;
  while (png.size() >= at + 12) {
    const std::uint32_t length = bigEndian(&png[at]);
    if (length > png.size() - at - 12) break;
    const std::uint32_t crc = crc32(&png[at + 4], std::size_t{length} + 4);
    std::uint8_t* stored = &png[at + 8 + length];
    if (bigEndian(stored) != crc) {
      for (int k = 0; k < 4; ++k) stored[k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
      changed = true;
    }
    at += std::size_t{length} + 12;
  }
  return changed;
}

}  // namespace ombrett::fuzz
