// The palette split into sub-palettes of equal size, and for each area of
// the picture (a tile, or the NES's 16 x 16 pixels) the one that gives it
// the least error: each pixel takes its nearest entry of the sub-palette
// (in RGB, or in Oklab with --match=oklab; by RGB under --match=levels),
// with Floyd-Steinberg error diffusion within the area where dithering is
// asked for, the error summed as squared distances; ties go to the lowest
// sub-palette. Reads no file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "methods.h"
#include "nearest_cells.h"
#include "palette.h"

namespace ombrett {

struct SubpaletteRequest {
  int count = 1;  // sub-palettes, each entries / count of the palette's
  // Entry 0 of every sub-palette shows the palette's entry 0 (the NES's
  // shared backdrop).
  bool sharedZero = false;
  // The palette's transparent entry: a pixel matched to it takes entry 0 of
  // its sub-palette, which no other pixel takes.
  std::optional<int> transparent;
  MatchKind match = MatchKind::RGB;
  bool dither = false;
  int areaWidth = 8;
  int areaHeight = 8;
};

struct SubpaletteChoice {
  std::vector<std::uint8_t> indices;  // within each pixel's sub-palette
  std::vector<int> areas;             // each area's sub-palette, in reading order
  std::uint32_t areaColumns = 0;
};

// `rgb`: the picture's colours, three bytes a pixel, `width` pixels a row;
// `matched`: the indices the whole palette gave them, which tell the
// transparent pixels. `share`, where given, runs the work on the caller's
// threads; the choice is the same on any number.
SubpaletteChoice chooseSubpalettes(std::span<const std::uint8_t> rgb, std::span<const std::uint8_t> matched,
                                   std::uint32_t width, const Palette& palette, const SubpaletteRequest& request,
                                   const ShareWork& share = {});

// The sub-palette of the tile at `column`, `row` (tiles of `tileWidth` x
// `tileHeight`) in `choice`.
int subpaletteOfTile(const SubpaletteChoice& choice, const SubpaletteRequest& request, std::uint32_t column,
                     std::uint32_t row, int tileWidth, int tileHeight);

}  // namespace ombrett
