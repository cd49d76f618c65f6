// A picture of indices cut into tiles in reading order, each tile stored
// once where dedup says so, and the map that places the stored tiles back:
// a tile number, flips and a sub-palette for every tile of the picture.
// Reads no file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tile_request.h"

namespace ombrett {

struct MapEntry {
  std::uint32_t tile = 0;  // the stored tile's number, the base added
  bool hflip = false;      // the stored tile mirrored left to right gives this one
  bool vflip = false;      // and top to bottom
  int subpalette = 0;
  bool priority = false;  // drawn over sprites, where the map format holds it
};

struct TileSet {
  int tileWidth = 8;
  int tileHeight = 8;
  std::uint32_t columns = 0;  // the picture's, in tiles
  std::uint32_t rows = 0;
  // The stored tiles one after another, each its rows in reading order.
  std::vector<std::uint8_t> pixels;
  std::vector<MapEntry> map;  // the picture's tiles in reading order
  std::size_t tilePixels() const { return static_cast<std::size_t>(tileWidth) * static_cast<std::size_t>(tileHeight); }
  std::size_t stored() const { return pixels.size() / tilePixels(); }
  std::size_t saved() const { return map.size() - stored(); }
};

// The picture, `width` pixels a row, filled out with `pad` to whole tiles
// on the right and at the bottom; without `pad`, the Error of a picture
// whose size is not a multiple of the tile's names both sizes. Returns the
// width filled out to.
std::uint32_t padToTiles(std::vector<std::uint8_t>& indices, std::uint32_t width, int tileWidth, int tileHeight,
                         std::optional<int> pad, const std::string& shown);

class StoredTiles;

// Cuts a picture into tiles as its rows come, a row of tiles at a time, so
// that a picture need not be held whole.
class TileCutter {
 public:
  // `width`: the picture's, a multiple of the tile's.
  TileCutter(std::uint32_t width, const TileRequest& request);
  TileCutter(const TileCutter&) = delete;
  TileCutter& operator=(const TileCutter&) = delete;
  ~TileCutter();
  // The next row of tiles: the tile's height in rows of `width` indices.
  void addTileRow(std::span<const std::uint8_t> rows);
  // The tiles stored so far.
  std::size_t stored() const { return set_.stored(); }
  // The tiles and map of the rows taken; once, at the end.
  TileSet finish();

 private:
  // The entry of the tile in `tile_`, stored where it is new.
  MapEntry entryOf();

  TileRequest request_;
  std::uint32_t width_;
  TileSet set_;
  std::unique_ptr<StoredTiles> stored_;
  std::vector<std::uint8_t> tile_, flipped_;
};

// Cuts the picture (its size a multiple of the tile's) into tiles.
TileSet cutTiles(std::span<const std::uint8_t> indices, std::uint32_t width, const TileRequest& request);

// Throws the Error of a picture, `shown`, whose size is not a multiple of
// the tile's, naming both sizes.
[[noreturn]] void refuseTileSize(std::uint64_t width, std::uint64_t height, int tileWidth, int tileHeight,
                                 const std::string& shown);

// A tile of `width` x `height` mirrored left to right, top to bottom, or both.
std::vector<std::uint8_t> mirrored(std::span<const std::uint8_t> tile, int width, int height, bool hflip, bool vflip);

}  // namespace ombrett
