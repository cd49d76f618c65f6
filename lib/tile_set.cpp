#include "tile_set.h"

#include <algorithm>
#include <unordered_map>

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

std::string keyOf(const std::vector<std::uint8_t>& tile) { return {tile.begin(), tile.end()}; }

}  // namespace

std::uint32_t padToTiles(std::vector<std::uint8_t>& indices, std::uint32_t width, int tileWidth, int tileHeight,
                         std::optional<int> pad, const std::string& shown) {
  const std::uint64_t height = width == 0 ? 0 : indices.size() / width;
  const auto across = static_cast<std::uint32_t>(tileWidth);
  const auto down = static_cast<std::uint64_t>(tileHeight);
  if (width % across == 0 && height % down == 0) return width;
  if (!pad) {
    throw Error("cannot cut " + shown + " into tiles: its size " + sizeText(width, height) +
                " is not a multiple of the tile's " + sizeText(across, down) + " (--pad=INDEX fills it out)");
  }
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
  for (int y = 0; y < height; ++y) {
    const int fromY = vflip ? height - 1 - y : y;
    for (int x = 0; x < width; ++x) {
      const int fromX = hflip ? width - 1 - x : x;
      out[static_cast<std::size_t>(y * width + x)] = tile[static_cast<std::size_t>(fromY * width + fromX)];
    }
  }
  return out;
}

TileSet cutTiles(std::span<const std::uint8_t> indices, std::uint32_t width, const TileRequest& request) {
  TileSet set;
  set.tileWidth = request.width;
  set.tileHeight = request.height;
  set.columns = width / static_cast<std::uint32_t>(request.width);
  set.rows =
      width == 0 ? 0 : static_cast<std::uint32_t>(indices.size() / width / static_cast<std::size_t>(request.height));
  set.map.reserve(static_cast<std::size_t>(set.columns) * set.rows);
  std::unordered_map<std::string, std::uint32_t> stored;
  std::vector<std::uint8_t> tile(set.tilePixels());
  for (std::uint32_t row = 0; row < set.rows; ++row) {
    for (std::uint32_t column = 0; column < set.columns; ++column) {
      copyTile(indices, width, set, column, row, tile);
      MapEntry entry;
      bool found = false;
      if (request.dedup != Dedup::NONE) {
        // The tile itself first, then its mirrors: the first stored tile
        // that gives it, unflipped where one does.
        const int variants = request.dedup == Dedup::FLIPS ? 4 : 1;
        for (int flips = 0; flips < variants && !found; ++flips) {
          const bool h = (flips & 1) != 0, v = (flips & 2) != 0;
          const auto at =
              stored.find(flips == 0 ? keyOf(tile) : keyOf(mirrored(tile, set.tileWidth, set.tileHeight, h, v)));
          if (at == stored.end()) continue;
          entry = MapEntry{at->second, h, v};
          found = true;
        }
      }
      if (!found) {
        const auto number = static_cast<std::uint32_t>(set.stored());
        if (request.dedup != Dedup::NONE) stored.emplace(keyOf(tile), number);
        set.pixels.insert(set.pixels.end(), tile.begin(), tile.end());
        entry = MapEntry{number};
      }
      entry.tile += request.base;
      set.map.push_back(entry);
    }
  }
  return set;
}

}  // namespace ombrett
