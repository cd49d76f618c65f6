/*
 * Turns a tile set's indices into the bytes of a chosen format, and maps formats to their names,
 * bit depths and default map formats. packTiles() first refuses any index too wide for the format.
 * Linear tiles then go through PackingSink as one tall picture; for the rest, each tile is cut
 * into 8 x 8 parts that packPart() appends in turn. The packers rely on that first check, as none
 * of them tests an index itself.
 */
#include "tile_formats.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <utility>

#include "error.h"
#include "index_packing.h"

namespace ombrett {
namespace {

// LINEAR stays last: tileFormatNames() walks this table in order and puts " or " before it, commas
// before the others.
constexpr std::pair<const char*, TileFormat> TILE_FORMATS[] = {
    {"gb", TileFormat::GB},         {"gb1", TileFormat::GB1},     {"nes", TileFormat::NES},
    {"snes2", TileFormat::SNES2},   {"snes4", TileFormat::SNES4}, {"snes8", TileFormat::SNES8},
    {"gba4", TileFormat::GBA4},     {"gba8", TileFormat::GBA8},   {"md", TileFormat::MD},
    {"linear", TileFormat::LINEAR},
};

constexpr int PART = 8;  // the side of the part a console's format packs at a time
using Part = std::array<std::uint8_t, std::size_t{PART} * PART>;

// Bit `plane` of row `y` of the part, the leftmost pixel in bit 7.
std::uint8_t planeByte(const Part& part, int y, int plane) {
  std::uint8_t byte = 0;
  // Each step shifts the earlier pixels up, so x = 0 ends in bit 7: a row of 1 0 0 0 0 0 0 1 gives
  // 0x81 for plane 0.
  for (int x = 0; x < PART; ++x) byte = static_cast<std::uint8_t>(byte << 1 | (part[y * PART + x] >> plane & 1));
  return byte;
}

// Planes interleaved row by row a pair at a time: gb and the SNES's.
void packPlanarPairs(const Part& part, int bits, std::vector<std::uint8_t>& out) {
  // With 4 bits this gives 16 bytes of planes 0 and 1, alternating by row, then 16 of planes 2 and
  // 3. With 1 bit there is no second plane, so a part takes 8 bytes.
  for (int pair = 0; pair < bits; pair += 2) {
    for (int y = 0; y < PART; ++y) {
      out.push_back(planeByte(part, y, pair));
      if (bits > 1) out.push_back(planeByte(part, y, pair + 1));
    }
  }
}

void packPart(const Part& part, TileFormat format, std::vector<std::uint8_t>& out) {
  switch (format) {
    case TileFormat::GB:
    case TileFormat::SNES2:
      packPlanarPairs(part, 2, out);
      return;
    case TileFormat::GB1:
      packPlanarPairs(part, 1, out);
      return;
    case TileFormat::SNES4:
      packPlanarPairs(part, 4, out);
      return;
    case TileFormat::SNES8:
      packPlanarPairs(part, 8, out);
      return;
    case TileFormat::NES:
      // Unlike the paired planes, plane 0 is written whole, eight bytes, before plane 1 begins.
      for (int plane = 0; plane < 2; ++plane) {
        for (int y = 0; y < PART; ++y) out.push_back(planeByte(part, y, plane));
      }
      return;
    case TileFormat::GBA4:
      // The left pixel goes in the low four bits: indices 1 and 2 give 0x21.
      for (int at = 0; at < PART * PART; at += 2)
        out.push_back(static_cast<std::uint8_t>(part[at] | part[at + 1] << 4));
      return;
    case TileFormat::MD:
      // The left pixel goes in the high four bits, so the same 1 and 2 give 0x12.
      for (int at = 0; at < PART * PART; at += 2)
        out.push_back(static_cast<std::uint8_t>(part[at] << 4 | part[at + 1]));
      return;
    case TileFormat::GBA8:
    case TileFormat::LINEAR:
      out.insert(out.end(), part.begin(), part.end());
      return;
  }
}

// Collects what the packing gives.
class Collected final : public IndexSink {
 public:
  explicit Collected(std::vector<std::uint8_t>& out) : out_(out) {}
  void write(std::span<const std::uint8_t> bytes) override { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void finish() override {}

 private:
  // Held by reference because the sink itself is handed to PackingSink; the caller's vector must
  // outlive it.
  std::vector<std::uint8_t>& out_;
};

// Linear tiles: each tile's rows packed as the layout says, as a picture
// one tile wide would be.
void packLinear(const TileSet& set, const IndexLayout& layout, const std::string& shown,
                std::vector<std::uint8_t>& out) {
  // The bit depth and other settings are kept, but alignment and arrangement are overridden so
  // that rows follow each other directly. With the tile's width as the picture's, each tile begins
  // on a new row.
  IndexLayout rows = layout;
  rows.rowAlign = 1;
  rows.arrangement = Arrangement::ROWS;
  PackingSink packing(std::make_unique<Collected>(out), rows, static_cast<std::uint32_t>(set.tileWidth), shown);
  packing.write(set.pixels);
  packing.finish();
}

void refuseWideIndex(const TileSet& set, TileFormat format, int bits, const std::string& shown) {
  const std::size_t tilePixels = set.tilePixels();
  for (std::size_t at = 0; at < set.pixels.size(); ++at) {
    // Any bit left above the depth means the index is too large: with 2 bits, 3 >> 2 is 0 and
    // passes, while 4 >> 2 is 1 and is refused.
    if (set.pixels[at] >> bits == 0) continue;
    throw Error("cannot write tiles " + shown + ": index " + std::to_string(set.pixels[at]) + " of stored tile " +
                std::to_string(at / tilePixels) + " does not fit the " + std::to_string(bits) +
                " bits of --tile-format=" + tileFormatName(format));
  }
}

}  // namespace

std::optional<TileFormat> tileFormatNamed(const std::string& name) {
  for (const auto& [known, format] : TILE_FORMATS) {
    if (name == known) return format;
  }
  return std::nullopt;
}

std::string tileFormatNames() {
  std::string names;
  for (const auto& [name, format] : TILE_FORMATS)
    names += (names.empty() ? "" : format == TileFormat::LINEAR ? " or " : ", ") + std::string(name);
  return names;
}

const char* tileFormatName(TileFormat format) {
  for (const auto& [name, known] : TILE_FORMATS) {
    if (known == format) return name;
  }
  return "";
}

int tileFormatBits(TileFormat format, const IndexLayout& layout) {
  switch (format) {
    case TileFormat::GB1:
      return 1;
    case TileFormat::GB:
    case TileFormat::NES:
    case TileFormat::SNES2:
      return 2;
    case TileFormat::SNES4:
    case TileFormat::GBA4:
    case TileFormat::MD:
      return 4;
    case TileFormat::SNES8:
    case TileFormat::GBA8:
      return 8;
    case TileFormat::LINEAR:
      // The only format whose depth the caller picks; the others ignore the layout.
      return layout.bits;
  }
  return 8;
}

std::optional<MapFormat> defaultMapFormat(TileFormat format) {
  switch (format) {
    case TileFormat::GB:
    case TileFormat::GB1:
      return MapFormat::GB;
    case TileFormat::NES:
      return MapFormat::NES;
    case TileFormat::SNES2:
    case TileFormat::SNES4:
    case TileFormat::SNES8:
      return MapFormat::SNES;
    case TileFormat::GBA4:
    case TileFormat::GBA8:
      return MapFormat::GBA;
    case TileFormat::MD:
      return MapFormat::MD;
    case TileFormat::LINEAR:
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> packTiles(const TileSet& set, TileFormat format, const IndexLayout& layout,
                                    const std::string& shown) {
  // Done before any byte is packed: planeByte() would silently drop the high bits, and the
  // four-bit formats would mix them into the neighbouring pixel.
  refuseWideIndex(set, format, tileFormatBits(format, layout), shown);
  std::vector<std::uint8_t> out;
  if (format == TileFormat::LINEAR) {
    packLinear(set, layout, shown, out);
    return out;
  }
  const auto width = static_cast<std::size_t>(set.tileWidth);
  Part part{};
  for (std::size_t tile = 0; tile < set.stored(); ++tile) {
    const std::uint8_t* pixels = set.pixels.data() + tile * set.tilePixels();
    // Parts go left to right, then down, so a 16 x 16 tile gives its top two parts before its
    // bottom two. Both sides must be multiples of PART, since each copy takes eight whole pixels
    // from eight rows.
    for (int top = 0; top < set.tileHeight; top += PART) {
      for (int left = 0; left < set.tileWidth; left += PART) {
        for (int y = 0; y < PART; ++y) {
          std::copy_n(pixels + static_cast<std::size_t>(top + y) * width + static_cast<std::size_t>(left), PART,
                      part.begin() + std::ptrdiff_t{y} * PART);
        }
        packPart(part, format, out);
      }
    }
  }
  return out;
}

}  // namespace ombrett
