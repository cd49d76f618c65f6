// The options of --tiles, read into the request's TileRequest.
#pragma once

#include <optional>
#include <string>

#include "request.h"

namespace ombrett {

// The options' codes, past those of options.cpp.
enum TileOption : int {
  TILES_OPTION = 0x200,
  PAD_OPTION,
  DEDUP_OPTION,
  TILE_BASE_OPTION,
  TILE_FORMAT_OPTION,
  MAP_FORMAT_OPTION,
  PALETTE_FORMAT_OPTION,
  TILE_OUTPUT_OPTION,
  PREVIEW_OPTION,
  SUBPALETTES_OPTION,
  LAST_TILE_OPTION = SUBPALETTES_OPTION,
};

// Takes the option `option` with its value (none for a bare --tiles) into
// `tiles`; returns what is wrong with it, if anything.
std::optional<std::string> takeTileOption(TileRequest& tiles, int option, const char* value);

// What is wrong with the tile options as a whole, if anything; `tiles`
// the request's, where --tiles was given.
std::optional<std::string> tileOptionsProblem(const TileRequest& tiles);

}  // namespace ombrett
