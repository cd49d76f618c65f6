// How the engine matches and dithers: the methods a conversion chooses
// among, as plain data.
#pragma once

namespace ombrett {

// Ordered or positional dithering, one of the kinds of error diffusion, or
// direct binary search.
enum class Dither {
  NONE,
  FLOYD_STEINBERG,
  ORDERED,
  POSITIONAL,
  JARVIS,
  STUCKI,
  BURKES,
  SIERRA,
  SIERRA2,
  SIERRA_LITE,
  ATKINSON,
  RIEMERSMA,
  SEARCH
};

// Where error diffusion measures and carries the error.
enum class DiffusionSpace { LINEAR, SRGB };
// The order error diffusion walks the rows in: alternately left to right
// and right to left, or all left to right.
enum class Scan { SERPENTINE, RASTER };
inline constexpr int FULL_STRENGTH = 1000;
// Direct binary search's viewing distance, in pixels a degree of sight.
inline constexpr int DEFAULT_VIEWING_PPD = 40;
inline constexpr int LEAST_VIEWING_PPD = 5;
inline constexpr int MOST_VIEWING_PPD = 200;

// Where error diffusion passes on its error: everywhere alike, or less
// where the picture has edges or noise (by each pixel's contrast with its
// neighbours), which hides the error there anyway.
enum class DitherMap { NONE, EDGES };
struct Diffusion {
  DiffusionSpace space = DiffusionSpace::LINEAR;
  Scan scan = Scan::SERPENTINE;
  int strength = FULL_STRENGTH;  // the share of the error passed on, in thousandths
  DitherMap map = DitherMap::NONE;
};
// The threshold matrix of positional dithering.
enum class DitherMatrix { BAYER2, BAYER4, BAYER8, BAYER16, BLUE_NOISE };

// How a pixel finds its entries: by its coarse colour levels (every entry
// whose levels are the pixel's), or the one nearest entry, in RGB or in the
// Oklab colour space.
enum class MatchKind { LEVELS, RGB, OKLAB };

}  // namespace ombrett
