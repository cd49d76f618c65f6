/*
 * Cuts a picture of one-byte indices into tiles and stores equal ones once where the request's
 * dedup says so. TileCutter takes a row of tiles at a time: copyTile lifts each tile into a
 * scratch buffer, and entryOf looks it up in StoredTiles, then points at the stored tile or
 * appends a new one. The pixels live in the TileSet alone; StoredTiles keeps hashes and numbers
 * and reads the pixels through a reference to that set. So finish, which moves the set away, has
 * to be the last call.
 */
#include "tile_set.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "error.h"

namespace ombrett {
namespace {

std::string sizeText(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// The tile at column `column` of tile row `row`, its rows one after another.
void copyTile(std::span<const std::uint8_t> indices, std::uint32_t width, const TileSet& set, std::uint32_t column,
              std::uint32_t row, std::vector<std::uint8_t>& tile) {
  const auto tileWidth = static_cast<std::size_t>(set.tileWidth);
  const std::size_t left = column * tileWidth;
  for (int y = 0; y < set.tileHeight; ++y) {
    const std::size_t from =
        (static_cast<std::size_t>(row) * static_cast<std::size_t>(set.tileHeight) + static_cast<std::size_t>(y)) *
            width +
        left;
    std::copy_n(indices.begin() + static_cast<std::ptrdiff_t>(from), tileWidth,
                tile.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * tileWidth));
  }
}

// A tile's hash: its bytes eight at a time, each word mixed in.
std::uint64_t hashOf(std::span<const std::uint8_t> tile) {
  std::uint64_t hash = 0x9e3779b97f4a7c15u;
  std::size_t at = 0;
  for (; at + 8 <= tile.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, tile.data() + at, 8);
    hash = (hash ^ word) * 0xff51afd7ed558ccdu;
    // Multiplying carries differences upwards only, while the table picks slots by the low bits,
    // so the high half is folded down.
    hash ^= hash >> 32;
  }
  for (; at < tile.size(); ++at) hash = (hash ^ tile[at]) * 0x100000001b3u;
  return hash ^ hash >> 29;
}

}  // namespace

// The stored tiles by their pixels: open addressing over their hashes,
// a hit confirmed by comparing the pixels themselves.
class StoredTiles {
 public:
  // The slot count has to be a power of two, since probing wraps with a mask of size - 1; grow
  // keeps it one by doubling.
  explicit StoredTiles(const TileSet& set) : set_(set) { slots_.assign(1024, EMPTY); }
  std::optional<std::uint32_t> find(std::span<const std::uint8_t> tile, std::uint64_t hash) const {
    for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      // An empty slot ends the search, as place would have filled it. At least half the slots stay
      // empty (the 513th tile doubles the first 1024), so the loop ends.
      if (slot.tile == EMPTY.tile) return std::nullopt;
      if (slot.hash == hash && std::equal(tile.begin(), tile.end(), pixelsOf(slot.tile))) return slot.tile;
    }
  }
  void add(std::uint32_t tile, std::uint64_t hash) {
    if (++count_ * 2 > slots_.size()) grow();
    place({hash, tile});
  }

 private:
  struct Slot {
    std::uint64_t hash;
    std::uint32_t tile;
  };
  // Only the tile number marks a slot empty, as 0 is a possible hash.
  static constexpr Slot EMPTY = {0, UINT32_MAX};
  // Worked out afresh each time, since appending a tile can move the pixel buffer.
  const std::uint8_t* pixelsOf(std::uint32_t tile) const { return set_.pixels.data() + tile * set_.tilePixels(); }
  void place(const Slot& slot) {
    std::size_t at = slot.hash & (slots_.size() - 1);
    while (slots_[at].tile != EMPTY.tile) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = slot;
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2, EMPTY);
    old.swap(slots_);
    // A slot depends on the table's size, so each tile is placed anew, by its kept hash.
    for (const Slot& slot : old) {
      if (slot.tile != EMPTY.tile) place(slot);
    }
  }

  const TileSet& set_;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

namespace {

// `tile` mirrored into `out`, which has its size.
void mirrorInto(std::span<const std::uint8_t> tile, int width, int height, bool hflip, bool vflip,
                std::vector<std::uint8_t>& out) {
  for (int y = 0; y < height; ++y) {
    // `out` must be another buffer than `tile`: in a mirrored row of 8, pixel 0 comes from 7 and 7
    // from 0.
    const int fromY = vflip ? height - 1 - y : y;
    for (int x = 0; x < width; ++x) {
      const int fromX = hflip ? width - 1 - x : x;
      out[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
          tile[static_cast<std::size_t>(fromY) * static_cast<std::size_t>(width) + static_cast<std::size_t>(fromX)];
    }
  }
}

}  // namespace

void refuseTileSize(std::uint64_t width, std::uint64_t height, int tileWidth, int tileHeight,
                    const std::string& shown) {
  throw Error("cannot cut " + shown + " into tiles: its size " + sizeText(width, height) +
              " is not a multiple of the tile's " +
              sizeText(static_cast<std::uint64_t>(tileWidth), static_cast<std::uint64_t>(tileHeight)) +
              " (--pad=INDEX fills it out)");
}

std::uint32_t padToTiles(std::vector<std::uint8_t>& indices, std::uint32_t width, int tileWidth, int tileHeight,
                         std::optional<int> pad, const std::string& shown) {
  // A width of 0 cannot be divided by; the height then counts as 0 and the picture is returned
  // unchanged.
  const std::uint64_t height = width == 0 ? 0 : indices.size() / width;
  const auto across = static_cast<std::uint32_t>(tileWidth);
  const auto down = static_cast<std::uint64_t>(tileHeight);
  if (width % across == 0 && height % down == 0) return width;
  if (!pad) refuseTileSize(width, height, tileWidth, tileHeight, shown);
  // Rounds up: 20 pixels with tiles 8 wide become (20 + 7) / 8 * 8 = 24.
  const std::uint32_t paddedWidth = (width + across - 1) / across * across;
  const std::uint64_t paddedHeight = (height + down - 1) / down * down;
  std::vector<std::uint8_t> padded(paddedWidth * paddedHeight, static_cast<std::uint8_t>(*pad));
  for (std::uint64_t y = 0; y < height; ++y) {
    std::copy_n(indices.begin() + static_cast<std::ptrdiff_t>(y * width), width,
                padded.begin() + static_cast<std::ptrdiff_t>(y * paddedWidth));
  }
  indices = std::move(padded);
  return paddedWidth;
}

std::vector<std::uint8_t> mirrored(std::span<const std::uint8_t> tile, int width, int height, bool hflip, bool vflip) {
  std::vector<std::uint8_t> out(tile.size());
  mirrorInto(tile, width, height, hflip, vflip, out);
  return out;
}

TileCutter::TileCutter(std::uint32_t width, const TileRequest& request)
    : request_(request), width_(width), stored_(std::make_unique<StoredTiles>(set_)) {
  // StoredTiles already refers to set_ here; its constructor reads no sizes, so they can be filled
  // in now, before the first lookup.
  set_.tileWidth = request.width;
  set_.tileHeight = request.height;
  set_.columns = width / static_cast<std::uint32_t>(request.width);
  tile_.resize(set_.tilePixels());
  flipped_.resize(set_.tilePixels());
}

// Defined here, where StoredTiles is a complete type, as unique_ptr needs to delete it.
TileCutter::~TileCutter() = default;

void TileCutter::addTileRow(std::span<const std::uint8_t> rows) {
  for (std::uint32_t column = 0; column < set_.columns; ++column) {
    copyTile(rows, width_, set_, column, 0, tile_);
    set_.map.push_back(entryOf());
  }
  ++set_.rows;
}

MapEntry TileCutter::entryOf() {
  MapEntry entry;
  const std::uint64_t hash = request_.dedup == Dedup::NONE ? 0 : hashOf(tile_);
  if (request_.dedup != Dedup::NONE) {
    // The tile itself first, then its mirrors: the first stored tile that
    // gives it, unflipped where one does.
    const int variants = request_.dedup == Dedup::FLIPS ? 4 : 1;
    for (int flips = 0; flips < variants; ++flips) {
      // 0 is the tile as it is, 1 mirrored left to right, 2 top to bottom, 3 both.
      const bool h = (flips & 1) != 0, v = (flips & 2) != 0;
      if (flips != 0) mirrorInto(tile_, set_.tileWidth, set_.tileHeight, h, v, flipped_);
      const std::span<const std::uint8_t> variant = flips == 0 ? tile_ : flipped_;
      const std::optional<std::uint32_t> at = stored_->find(variant, flips == 0 ? hash : hashOf(variant));
      if (!at) continue;
      // Mirroring undoes itself, so the flips that turned this tile into the stored one also turn
      // the stored one back into it.
      entry = MapEntry{*at + request_.base, h, v};
      return entry;
    }
  }
  // Taken before the pixels go in, while the count stored is still the new tile's number. The
  // table gets it without the base, as pixelsOf indexes with it.
  const auto number = static_cast<std::uint32_t>(set_.stored());
  set_.pixels.insert(set_.pixels.end(), tile_.begin(), tile_.end());
  if (request_.dedup != Dedup::NONE) stored_->add(number, hash);
  return MapEntry{number + request_.base};
}

TileSet TileCutter::finish() { return std::move(set_); }

TileSet cutTiles(std::span<const std::uint8_t> indices, std::uint32_t width, const TileRequest& request) {
  TileCutter cutter(width, request);
  const std::size_t band = static_cast<std::size_t>(width) * static_cast<std::size_t>(request.height);
  // A width of 0 makes the band 0, which would never move `at` on; rows short of a whole band at
  // the end are left out.
  for (std::size_t at = 0; band != 0 && at + band <= indices.size(); at += band)
    cutter.addTileRow(indices.subspan(at, band));
  return cutter.finish();
}

}  // namespace ombrett
