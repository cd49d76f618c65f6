/*
 * Turns the command line into one Options value, or into a USAGE_ERROR with the message to show.
 * Each option getopt_long finds goes through takeOption to the helper of its group, which checks
 * the text, stores the value and returns a problem or nothing. Once every option is read,
 * combinationProblem checks them against each other and fills in what they imply; batchNames or
 * singleRunNames then takes the remaining names. The first problem found ends the parse, so the
 * order of the checks decides which message is shown. The helpers read getopt's globals, so
 * parsing belongs to one thread.
 */
#include "options.h"

#include <getopt.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "batch_plan.h"
#include "c_source_sink.h"
#include "formats.h"
#include "palette_writers.h"
#include "text.h"
#include "tile_formats.h"
#include "tile_options.h"

namespace ombrett {
namespace {

// Options that have only a long name (-d is the batch's folder, not --dither).
enum LongOnly : int {
  // Values from 0x100 up cannot meet a short option's letter, nor the '?' and ':' that getopt_long
  // returns for errors. The order counts: takeOption knows the diffusion options by the range from
  // DIFFUSION_SPACE_OPTION to DITHER_MAP_OPTION, so another kind of option placed between them
  // would end up in takeDiffusionOption. The tile options share the same switch, so their values
  // must not overlap these.
  DITHER_OPTION = 0x100,
  MATCH_OPTION,
  STRICT_OPTION,
  BITS,
  C_NAME,
  C_PALETTE,
  BIT_ORDER,
  LAYOUT,
  ROW_ALIGN,
  WRITE_PALETTE,
  PNG_LEVEL_OPTION,
  MAX_PIXELS_OPTION,
  TRANSPARENT_OPTION,
  ALPHA_THRESHOLD_OPTION,
  DITHER_MATRIX_OPTION,
  PLAN_SIZE_OPTION,
  DIFFUSION_SPACE_OPTION,  // the options of error diffusion, from here
  SCAN_OPTION,
  DITHER_STRENGTH_OPTION,
  DITHER_MAP_OPTION,  // to here
  KEEP_PATHS_OPTION,
  HEIGHT_OPTION,
  VIEWING_PPD_OPTION
};

// With a null flag getopt_long returns the fourth member, so "--quiet" and "-q" reach the same
// case. An optional argument counts only when joined with "=": "--dither=jarvis" sets optarg,
// while "--dither jarvis" leaves it null and jarvis among the names. Unambiguous abbreviations are
// accepted too, so a new long name can make a shortened one ambiguous. The row of zeros ends the
// table and must stay last.
const option LONG_OPTIONS[] = {
    {"palette", required_argument, nullptr, 'p'},
    {"quiet", no_argument, nullptr, 'q'},
    {"width", required_argument, nullptr, 'w'},
    {"height", required_argument, nullptr, HEIGHT_OPTION},
    {"dither", optional_argument, nullptr, DITHER_OPTION},
    {"dither-matrix", required_argument, nullptr, DITHER_MATRIX_OPTION},
    {"plan-size", required_argument, nullptr, PLAN_SIZE_OPTION},
    {"match", required_argument, nullptr, MATCH_OPTION},
    {"strict", no_argument, nullptr, STRICT_OPTION},
    {"out-dir", required_argument, nullptr, 'd'},
    {"type", required_argument, nullptr, 't'},
    {"keep-paths", no_argument, nullptr, KEEP_PATHS_OPTION},
    {"bits", required_argument, nullptr, BITS},
    {"c-name", required_argument, nullptr, C_NAME},
    {"c-palette", required_argument, nullptr, C_PALETTE},
    {"bit-order", required_argument, nullptr, BIT_ORDER},
    {"layout", required_argument, nullptr, LAYOUT},
    {"row-align", required_argument, nullptr, ROW_ALIGN},
    {"write-palette", required_argument, nullptr, WRITE_PALETTE},
    {"png-level", required_argument, nullptr, PNG_LEVEL_OPTION},  // an indexed PNG's compression
    {"max-pixels", required_argument, nullptr, MAX_PIXELS_OPTION},
    {"transparent", required_argument, nullptr, TRANSPARENT_OPTION},
    {"alpha-threshold", required_argument, nullptr, ALPHA_THRESHOLD_OPTION},
    {"diffusion-space", required_argument, nullptr, DIFFUSION_SPACE_OPTION},
    {"scan", required_argument, nullptr, SCAN_OPTION},
    {"dither-strength", required_argument, nullptr, DITHER_STRENGTH_OPTION},
    {"dither-map", required_argument, nullptr, DITHER_MAP_OPTION},
    {"tiles", optional_argument, nullptr, TILES_OPTION},
    {"pad", required_argument, nullptr, PAD_OPTION},
    {"dedup", required_argument, nullptr, DEDUP_OPTION},
    {"tile-base", required_argument, nullptr, TILE_BASE_OPTION},
    {"tile-format", required_argument, nullptr, TILE_FORMAT_OPTION},
    {"map-format", required_argument, nullptr, MAP_FORMAT_OPTION},
    {"palette-format", required_argument, nullptr, PALETTE_FORMAT_OPTION},
    {"tile-output", required_argument, nullptr, TILE_OUTPUT_OPTION},
    {"preview", required_argument, nullptr, PREVIEW_OPTION},
    {"subpalettes", required_argument, nullptr, SUBPALETTES_OPTION},
    {"viewing-ppd", required_argument, nullptr, VIEWING_PPD_OPTION},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// ditherKind, ditherNames and ditherHint all read this table, so a kind added here is accepted,
// listed and hinted at together. NONE has to stay last: ditherNames puts " or " before it and
// commas before the others, giving "ordered, positional or none".
constexpr std::pair<const char*, Dither> DITHER_NAMES[] = {
    {"floyd-steinberg", Dither::FLOYD_STEINBERG},
    {"jarvis", Dither::JARVIS},
    {"stucki", Dither::STUCKI},
    {"burkes", Dither::BURKES},
    {"sierra", Dither::SIERRA},
    {"sierra2", Dither::SIERRA2},
    {"sierra-lite", Dither::SIERRA_LITE},
    {"atkinson", Dither::ATKINSON},
    {"riemersma", Dither::RIEMERSMA},
    {"search", Dither::SEARCH},
    {"ordered", Dither::ORDERED},
    {"positional", Dither::POSITIONAL},
    {"none", Dither::NONE},
};
// The value of --palette that takes an indexed picture's colour map.
constexpr const char* PALETTE_FROM_INPUT = "input";

// A width: digits alone, no sign, blank or other base, above 0.
std::optional<int> wholeNumber(const std::string& text) {
  // Nine digits give at most 999999999, which a 32-bit int holds, so std::stoi cannot throw.
  // Leading zeros count towards the nine: "000012" gives 12, while "0000000012" has ten digits and
  // is refused.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int value = std::stoi(text);
  // Only zero is stopped here, as "0" or "000"; a minus sign has already failed the digit test.
  if (value <= 0) return std::nullopt;
  return value;
}

// A count of pixels: digits alone, above 0, fewer than 19 so that any fits.
std::optional<std::uint64_t> pixelCount(const std::string& text) {
  // The length is checked before the conversion, so std::stoull sees at most eighteen nines, well
  // within 64 bits, and cannot throw.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::uint64_t value = std::stoull(text);
  if (value == 0) return std::nullopt;
  return value;
}

// A PNG level: one digit.
std::optional<int> pngLevel(const std::string& text) {
  if (text.size() != 1 || text[0] < '0' || text[0] > '9') return std::nullopt;
  // The digits follow one another in the character set, so the difference is the number itself.
  // "10" and "06" have already failed on their length.
  return text[0] - '0';
}

// A byte's value: one to three digits, 0 to 255.
std::optional<int> byteValue(const std::string& text) {
  // Three digits give at most 999, so the conversion cannot fail and only the upper bound is left
  // to test: "255" passes, "256" is refused below, "007" gives 7 and "0255" is too long.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int value = std::stoi(text);
  if (value > 255) return std::nullopt;
  return value;
}

// "#rrggbb" as its three components.
std::optional<std::array<std::uint8_t, 3>> hashColour(const std::string& text) {
  // The search begins at position 1, past the '#'. The digit test also keeps out the blanks, signs
  // and "0x" that std::stoul would accept in base 16.
  if (text.size() != 7 || text[0] != '#' || text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(text.substr(1), nullptr, 16);
  // Each cast keeps the low eight bits of what the shift leaves. "#1280ff" is 0x1280ff: shifted by
  // 16 it gives 0x12, shifted by 8 it gives 0x1280 and so 0x80, and unshifted it gives 0xff.
  return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                                     static_cast<std::uint8_t>(value)};
}

// The options of transparency; what is wrong with one, if anything.
std::optional<std::string> takeTransparencyOption(ConversionRequest& request, int option) {
  // Both options require a value in LONG_OPTIONS, so optarg is not null here; a string may not be
  // built from a null pointer.
  const std::string value = optarg;
  if (option == ALPHA_THRESHOLD_OPTION) {
    const std::optional<int> threshold = byteValue(value);
    if (!threshold) return "the alpha threshold " + quoted(value) + " is not a whole number from 0 to 255";
    request.alphaThreshold = *threshold;
    return std::nullopt;
  }
  // The last one given counts, whichever form it takes.
  request.transparentEntry = byteValue(value);
  // Both members are assigned each time, so a later form clears the earlier one: after
  // "--transparent=3 --transparent=#ff0000" the entry is empty and the colour is set. No text fits
  // both forms, as one is digits alone and the other starts with '#'.
  request.transparentColour = hashColour(value);
  if (!request.transparentEntry && !request.transparentColour) {
    return "the transparent entry " + quoted(value) + " is neither an entry's number 0 to 255 nor a colour #rrggbb";
  }
  return std::nullopt;
}

// Names are compared whole and with their case. The message in takeMatchingOption writes the three
// names out itself, so it has to change along with this list.
std::optional<MatchKind> matchKind(const std::string& kind) {
  if (kind == "levels") return MatchKind::LEVELS;
  if (kind == "rgb") return MatchKind::RGB;
  if (kind == "oklab") return MatchKind::OKLAB;
  return std::nullopt;
}

// An unknown name gives no value rather than Dither::NONE, which is a choice the user can make by
// name.
std::optional<Dither> ditherKind(const std::string& kind) {
  for (const auto& [name, dither] : DITHER_NAMES) {
    if (kind == name) return dither;
  }
  return std::nullopt;
}

// The kinds of dithering by name, as the messages list them.
std::string ditherNames() {
  std::string names;
  for (const auto& [name, dither] : DITHER_NAMES) {
    if (!names.empty()) names += dither == Dither::NONE ? " or " : ", ";
    names += name;
  }
  return names;
}

// A strength: 0 to 1, with up to three decimals ("0.5", ".25", "1.000").
std::optional<int> strength(const std::string& text) {
  // Without a point, find gives npos and substr takes the whole text: "1" leaves decimals empty.
  // ".25" leaves the whole part empty and "25" as decimals.
  const std::size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string decimals = point == std::string::npos ? "" : text.substr(point + 1);
  // One side at least must hold a digit, so "." is refused while "1." and ".5" pass. The split is
  // at the first point, so a second one lands in decimals: "1.2.3" leaves "2.3" there and is
  // refused.
  if ((whole.empty() && decimals.empty()) || whole.size() > 1 || decimals.size() > 3 ||
      text.find_first_not_of("0123456789.") != std::string::npos || decimals.find('.') != std::string::npos) {
    return std::nullopt;
  }
  // The decimals are filled out with zeros to three digits and read as thousandths: "5" becomes
  // 500, "25" becomes 250 and "125" stays. FULL_STRENGTH has to count in the same unit for the two
  // parts to add up. An empty part is skipped, as std::stoi throws on an empty text.
  const int value = (whole.empty() ? 0 : std::stoi(whole)) * FULL_STRENGTH +
                    (decimals.empty() ? 0 : std::stoi((decimals + "00").substr(0, 3)));
  // The whole part may be any digit, so "2" and "1.001" get this far and are refused by their sum.
  if (value > FULL_STRENGTH) return std::nullopt;
  return value;
}

// The options of error diffusion; what is wrong with one, if anything.
std::optional<std::string> takeDiffusionOption(Diffusion& diffusion, int option) {
  const std::string value = optarg;
  // The last branch is the strength by elimination, so a further diffusion option needs a branch
  // of its own before it. In the other branches the text is checked against both words first,
  // which lets the conditional that stores it test for one word alone.
  if (option == DIFFUSION_SPACE_OPTION) {
    if (value != "linear" && value != "srgb") return "unknown diffusion space " + quoted(value) + ": linear or srgb";
    diffusion.space = value == "linear" ? DiffusionSpace::LINEAR : DiffusionSpace::SRGB;
  } else if (option == SCAN_OPTION) {
    if (value != "serpentine" && value != "raster") return "unknown scan " + quoted(value) + ": serpentine or raster";
    diffusion.scan = value == "serpentine" ? Scan::SERPENTINE : Scan::RASTER;
  } else if (option == DITHER_MAP_OPTION) {
    if (value != "none" && value != "edges") return "unknown dither map " + quoted(value) + ": none or edges";
    diffusion.map = value == "edges" ? DitherMap::EDGES : DitherMap::NONE;
  } else {
    const std::optional<int> given = strength(value);
    if (!given) return "the dither strength " + quoted(value) + " is not a number from 0 to 1";
    diffusion.strength = *given;
  }
  return std::nullopt;
}

// takeMatchingOption spells these names out in its message, so a matrix added to the table has to
// be added there too.
std::optional<DitherMatrix> ditherMatrix(const std::string& kind) {
  constexpr std::pair<const char*, DitherMatrix> NAMES[] = {{"bayer2", DitherMatrix::BAYER2},
                                                            {"bayer4", DitherMatrix::BAYER4},
                                                            {"bayer8", DitherMatrix::BAYER8},
                                                            {"bayer16", DitherMatrix::BAYER16},
                                                            {"blue-noise", DitherMatrix::BLUE_NOISE}};
  for (const auto& [name, matrix] : NAMES) {
    if (kind == name) return matrix;
  }
  return std::nullopt;
}

// The forms of --c-palette, by name, in the order the help tells them.
constexpr std::pair<const char*, CPalette> C_PALETTES[] = {
    {"rgb888", CPalette::RGB888},     {"rgb565", CPalette::RGB565},     {"rgb565le", CPalette::RGB565LE},
    {"rgb565be", CPalette::RGB565BE}, {"bgr565", CPalette::BGR565},     {"rgb555", CPalette::RGB555},
    {"bgr555", CPalette::BGR555},     {"argb8888", CPalette::ARGB8888}, {"rgb332", CPalette::RGB332},
    {"rgb444", CPalette::RGB444},     {"none", CPalette::NONE},
};

// "none" is found like any other form and gives CPalette::NONE; an empty result means that the
// name is unknown.
std::optional<CPalette> cPaletteKind(const std::string& kind) {
  for (const auto& [name, form] : C_PALETTES) {
    if (kind == name) return form;
  }
  return std::nullopt;
}

std::string cPaletteNames() {
  std::string names;
  // The first name gets no separator and the NONE entry gets " or ", which reads well only while
  // that entry closes C_PALETTES: "rgb332, rgb444 or none".
  for (const auto& [name, form] : C_PALETTES)
    names += (names.empty() ? "" : form == CPalette::NONE ? " or " : ", ") + std::string(name);
  return names;
}

// The options of the output's layout; what is wrong with one, if anything.
std::optional<std::string> takeLayoutOption(IndexLayout& layout, int option) {
  const std::string value = optarg;
  switch (option) {
    case BITS:
      // Comparing whole texts refuses "08" and "+8", which std::stoi would take, and leaves
      // nothing on which the conversion below could throw.
      if (value != "1" && value != "2" && value != "4" && value != "8") {
        return "the bits an index takes, " + quoted(value) + ", are not 1, 2, 4 or 8";
      }
      layout.bits = std::stoi(value);
      // The number alone cannot tell a width that was asked for from the default. pagesProblem and
      // combinationProblem need the difference, as they refuse a given width and replace or ignore
      // one that was not.
      layout.bitsGiven = true;
      return std::nullopt;
    case BIT_ORDER:
      if (value != "msb" && value != "lsb") return "unknown bit order " + quoted(value) + ": msb or lsb";
      // That the option was given at all is noted in parseOptions, not here: with pages even
      // "--bit-order=msb" is refused, and the stored value would not show it.
      layout.bitOrder = value == "lsb" ? BitOrder::LSB : BitOrder::MSB;
      return std::nullopt;
    case LAYOUT:
      if (value != "rows" && value != "pages") return "unknown layout " + quoted(value) + ": rows or pages";
      layout.arrangement = value == "pages" ? Arrangement::PAGES : Arrangement::ROWS;
      return std::nullopt;
    case ROW_ALIGN: {
      const std::optional<int> align = wholeNumber(value);
      // wholeNumber has already refused zero, so only the upper bound is left. The empty result is
      // tested first, before the value is read.
      if (!align || *align > MOST_ROW_ALIGN) {
        return "the row alignment " + quoted(value) + " is not a whole number from 1 to " +
               std::to_string(MOST_ROW_ALIGN);
      }
      layout.rowAlign = *align;
      return std::nullopt;
    }
    case C_NAME:
      // The returned problem is the rest of a sentence that begins with the quoted name, so its
      // wording has to read on from there.
      if (const std::optional<std::string> problem = cNameProblem(value)) {
        return "the C name " + quoted(value) + " " + *problem;
      }
      layout.cName = value;
      return std::nullopt;
    // C_PALETTE is the one option takeOption sends here that has no case above. Another layout
    // option sent here without a case would have its value read as a palette form.
    default: {
      const std::optional<CPalette> kind = cPaletteKind(value);
      if (!kind) return "unknown C palette " + quoted(value) + ": " + cPaletteNames();
      layout.cPalette = *kind;
      return std::nullopt;
    }
  }
}

// Pages are of 1 bit a pixel, the top row in bit 0: --bits=1 is implied,
// and another width or bit order refused.
std::optional<std::string> pagesProblem(IndexLayout& layout, bool bitOrderGiven) {
  // This runs after the last option, so "--bits=1 --layout=pages" and the reverse order come to
  // the same result.
  if (layout.arrangement != Arrangement::PAGES) return std::nullopt;
  if (layout.bitsGiven && layout.bits != 1) {
    return "--layout=pages takes 1 bit an index, not --bits=" + std::to_string(layout.bits);
  }
  if (bitOrderGiven) return "--layout=pages puts a page's top row in bit 0; --bit-order does not apply";
  // The implied width is set without touching bitsGiven. The layoutProblem checks come later in
  // the parse and so see 1 bit, not the default.
  layout.bits = 1;
  return std::nullopt;
}

// The long option that `given` ("--name" or "--name=value") names.
std::string longOptionName(const std::string& given) { return given.substr(0, given.find('=')); }

// The name is kept beside the flag, and only the exact text of STANDARD_STREAM sets it: a file
// called "-" is still reached as "./-".
Endpoint endpoint(const char* name) { return Endpoint{name, std::strcmp(name, STANDARD_STREAM) == 0}; }

// After "--dither" the kind must be joined to it with "=": a kind given
// apart is taken as a name, and the user told how to write it.
std::string ditherHint(int argc, char** argv) {
  // Stopping one short of argc keeps argv[at + 1] a word of the command line. In "ombrett --dither
  // jarvis in.png out.png" three names are left, out.png is told as the third, and the hint adds
  // "--dither=jarvis". A "none" after --dither gives no hint.
  for (int at = 1; at + 1 < argc; ++at) {
    if (std::strcmp(argv[at], "--dither") != 0) continue;
    for (const auto& [kind, dither] : DITHER_NAMES) {
      if (dither != Dither::NONE && std::strcmp(argv[at + 1], kind) == 0)
        return std::string(" (for that dithering, write --dither=") + kind + ")";
    }
  }
  return "";
}

// Takes an option of the pictures and files a run reads and writes into
// `request`; returns what is wrong with it, if anything.
std::optional<std::string> takeFileOption(ConversionRequest& request, int option) {
  // The cases read optarg without a test because each of these options requires a value;
  // getopt_long returns ':' for a missing one, which takeOption answers before any helper is
  // called.
  switch (option) {
    case 'p':
      // A file of that name is ./input.
      request.paletteFromInput = std::strcmp(optarg, PALETTE_FROM_INPUT) == 0;
      // The name is stored even when it is "input"; the flag above tells the two meanings apart.
      // As the flag is assigned and not merely set, "-p input -p my.pal" ends with the file.
      request.paletteName = optarg;
      request.paletteNamed = true;
      return std::nullopt;
    case 'w':
      request.width = wholeNumber(optarg);
      // The optional itself is stored and then tested, so zero, a sign or a tenth digit shows up
      // here as an absent width.
      if (!request.width) return "the width " + quoted(optarg) + " is not a whole number above 0";
      return std::nullopt;
    case HEIGHT_OPTION:
      request.height = wholeNumber(optarg);
      if (!request.height) return "the height " + quoted(optarg) + " is not a whole number above 0";
      return std::nullopt;
    case WRITE_PALETTE:
      // Only whether the name has a known format counts here; the format is not kept. The message
      // lists the extensions by hand, so it has to follow what paletteFileFormatOf accepts.
      if (!paletteFileFormatOf(optarg)) {
        return "the palette file " + quoted(optarg) + " is named for none of .gpl, .pal, .act, .hex, .png, .bin";
      }
      request.paletteOutput = optarg;
      return std::nullopt;
    case PNG_LEVEL_OPTION: {
      const std::optional<int> level = pngLevel(optarg);
      // Level 0 is a valid choice, so the test is for an absent value and not for zero.
      if (!level) return "the PNG level " + quoted(optarg) + " is not a whole number from 0 to 9";
      request.pngLevel = *level;
      return std::nullopt;
    }
    case MAX_PIXELS_OPTION: {
      // A pixel limit may need more than the nine digits and the int of wholeNumber, hence the
      // 64-bit reader.
      const std::optional<std::uint64_t> most = pixelCount(optarg);
      if (!most) return "the pixel limit " + quoted(optarg) + " is not a whole number above 0";
      request.mostPixels = *most;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Takes an option of how pixels are matched and dithered into `options`;
// returns what is wrong with it, if anything.
std::optional<std::string> takeMatchingOption(Options& options, int option) {
  switch (option) {
    case DITHER_OPTION: {
      // A plain "--dither" leaves optarg null and stands for floyd-steinberg. That name must stay
      // in DITHER_NAMES: the message below quotes optarg, and so may be reached only when a value
      // was given.
      const std::optional<Dither> kind = ditherKind(optarg != nullptr ? optarg : "floyd-steinberg");
      if (!kind) return "unknown dithering " + quoted(optarg) + ": " + ditherNames();
      options.request.dither = *kind;
      return std::nullopt;
    }
    case DITHER_MATRIX_OPTION: {
      const std::optional<DitherMatrix> matrix = ditherMatrix(optarg);
      if (!matrix) return "unknown dither matrix " + quoted(optarg) + ": bayer2, bayer4, bayer8, bayer16 or blue-noise";
      options.request.ditherMatrix = *matrix;
      // Choosing the default matrix by name leaves the same value as not choosing one, so the fact
      // is recorded apart. combinationProblem uses it to refuse a matrix without positional
      // dithering.
      options.matrixNamed = true;
      return std::nullopt;
    }
    case PLAN_SIZE_OPTION: {
      const std::string size = optarg;
      if (size != "2" && size != "3" && size != "4") return "unknown plan size " + quoted(optarg) + ": 2, 3 or 4";
      // After the check the text is a single digit, so the subtraction gives 2, 3 or 4.
      options.request.planSize = size[0] - '0';
      options.planNamed = true;
      return std::nullopt;
    }
    case MATCH_OPTION: {
      const std::optional<MatchKind> kind = matchKind(optarg);
      if (!kind) return "unknown matching " + quoted(optarg) + ": levels, rgb or oklab";
      options.request.match = *kind;
      return std::nullopt;
    }
    case STRICT_OPTION:
      options.request.strict = true;
      return std::nullopt;
    case VIEWING_PPD_OPTION: {
      const std::optional<int> ppd = wholeNumber(optarg);
      // An absent number is tested first, so the two bounds are compared only with a value that
      // exists. Both bounds are themselves allowed.
      if (!ppd || *ppd < LEAST_VIEWING_PPD || *ppd > MOST_VIEWING_PPD) {
        return "the viewing distance " + quoted(optarg) + " is not a whole number of pixels a degree from " +
               std::to_string(LEAST_VIEWING_PPD) + " to " + std::to_string(MOST_VIEWING_PPD);
      }
      options.request.viewingPpd = *ppd;
      options.ppdNamed = true;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Takes one option into `options`; returns what is wrong with it, if anything.
std::optional<std::string> takeOption(Options& options, int option, const std::string& given) {
  // The groups follow where a value is stored: helpers that touch only the request, its layout or
  // its diffusion are given just that part, while takeMatchingOption needs all of Options for its
  // "named" flags. An option added to a helper must be listed here too, or it falls to the default
  // and is told as unknown.
  switch (option) {
    case 'p':
    case 'w':
    case HEIGHT_OPTION:
    case WRITE_PALETTE:
    case PNG_LEVEL_OPTION:
    case MAX_PIXELS_OPTION:
      return takeFileOption(options.request, option);
    case DITHER_OPTION:
    case DITHER_MATRIX_OPTION:
    case PLAN_SIZE_OPTION:
    case MATCH_OPTION:
    case STRICT_OPTION:
    case VIEWING_PPD_OPTION:
      return takeMatchingOption(options, option);
    case 'q':
      options.quiet = true;
      return std::nullopt;
    case 'd':
      // The presence of a folder is what makes the run a batch: the console's use, the combined
      // checks, the reading of names and main's choice of run all test it.
      options.outDir = optarg;
      return std::nullopt;
    case KEEP_PATHS_OPTION:
      options.keepPaths = true;
      return std::nullopt;
    case 't':
      options.type = optarg;
      // Only the text is kept, and it is looked up again later. parseOptions and singleRunNames
      // dereference that lookup without a test, which holds because an unknown type ends the parse
      // here.
      if (!outputTypeNamed(optarg)) return "unknown output type " + quoted(optarg) + ": " + outputTypeNames();
      return std::nullopt;
    case BITS:
    case C_NAME:
    case C_PALETTE:
    case BIT_ORDER:
    case LAYOUT:
    case ROW_ALIGN:
      return takeLayoutOption(options.request.layout, option);
    case TRANSPARENT_OPTION:
    case ALPHA_THRESHOLD_OPTION:
      return takeTransparencyOption(options.request, option);
    // The ':' that opens the option string makes getopt_long return ':' for a missing value, apart
    // from the '?' of an unknown option.
    case ':':
      return "option " + quoted(given) + " needs a value";
    // This option turns tiles on, while the other tile options only adjust them and are refused
    // without it. A plain "--tiles" passes a null optarg on to takeTileOption.
    case TILES_OPTION:
      options.tilesGiven = true;
      return takeTileOption(options.tiles, option, optarg);
    default:
      // The two ranges rest on the numeric order of the options, not on a list of cases, so an
      // option between the bounds is taken as one of the group.
      if (option >= DIFFUSION_SPACE_OPTION && option <= DITHER_MAP_OPTION) {
        return takeDiffusionOption(options.request.diffusion, option);
      }
      if (option >= PAD_OPTION && option <= LAST_TILE_OPTION) {
        // Only the first tile option is remembered: "--pad=0 --dedup=none" without --tiles is told
        // as "--pad needs --tiles". The value is cut off, since the name alone goes into that
        // message.
        if (!options.tileOptionGiven) options.tileOptionGiven = longOptionName(given);
        return takeTileOption(options.tiles, option, optarg);
      }
      // A long option given a value it does not take comes back as its
      // short letter; a short option is named alone.
      if (given.starts_with("--") && given.find('=') != std::string::npos && optopt != 0) {
        return "option " + quoted(longOptionName(given)) + " takes no value";
      }
      // The letter comes from optopt, so in "-qx" only "-x" is named and not the whole word. The
      // braces build a string of two characters; parentheses would ask for a count and a
      // character.
      if (optopt != 0) return "unknown option " + quoted(std::string{'-', static_cast<char>(optopt)});
      return "unknown option " + quoted(given);
  }
}

std::string paletteNamesAFile(const std::string& palette) {
  return "--write-palette " + quoted(palette) + " names the input or the output";
}

// After -d DIR every name is an input; standard input is none, as it has
// no name to give an output.
Options batchNames(Options& options, int argc, char** argv) {
  // Once getopt_long has returned -1, optind is the index of the first name and the words from
  // there to argc are names. None at all is an error here, since a batch has no dialogue to ask
  // for one.
  if (optind == argc) {
    options.action = Options::Action::USAGE_ERROR;
    options.problem = "no input to convert into " + quoted(*options.outDir);
    return options;
  }
  for (int at = optind; at < argc; ++at) {
    if (std::strcmp(argv[at], STANDARD_STREAM) == 0) {
      options.action = Options::Action::USAGE_ERROR;
      options.problem = "standard input cannot be an input with --out-dir: name the files";
      return options;
    }
    if (options.keepPaths) {
      // With --keep-paths an input's own folders are made again under DIR, so a name that cannot
      // be placed there, absolute or with "..", is refused before any picture is converted.
      if (auto refusal = keptPathRefusal(argv[at], *options.outDir)) {
        options.action = Options::Action::USAGE_ERROR;
        options.problem = std::move(*refusal);
        return options;
      }
    }
    // An absent palette output equals no name, so no separate test is needed. Where there is one,
    // the two names are compared character by character.
    if (options.request.paletteOutput == argv[at]) {
      options.action = Options::Action::USAGE_ERROR;
      options.problem = paletteNamesAFile(*options.request.paletteOutput);
      return options;
    }
    // A refusal further along leaves the earlier names in inputs, so a caller has to look at
    // action before using them. The order of the command line is kept.
    options.inputs.emplace_back(argv[at]);
  }
  return options;
}

}  // namespace

// The tests go in order and each relies on those before it. The last line reads request.output, so
// a run without an output has to have returned by then.
ConsoleUse Options::consoleUse() const {
  if (outDir) return quiet ? ConsoleUse::SILENT : ConsoleUse::COUNTERS;
  // A run without a picture only writes its palette and has nothing to count.
  if (!request.convertsPicture()) return ConsoleUse::SILENT;
  // This comes before the test of quiet, so -q hides the counters but leaves a run that has to ask
  // for its names its prompts.
  if (request.dialogue()) return ConsoleUse::DIALOGUE;
  if (quiet) return ConsoleUse::SILENT;
  // The indices on standard output leave standard error for the counters.
  return request.output->standardStream ? ConsoleUse::COUNTERS_STDERR : ConsoleUse::COUNTERS;
}

namespace {

// The options refused as `problem`.
Options wrong(Options options, const std::string& problem) {
  // The argument is a copy, so the caller's options stay as they were. The result still carries
  // what was parsed, but on a usage error main reads only the action and the problem.
  options.action = Options::Action::USAGE_ERROR;
  options.problem = problem;
  return options;
}

// What is wrong with the options taken together, where anything is; sets
// what they imply (pages take 1 bit an index, the tiles' settings).
std::optional<std::string> combinationProblem(Options& options, bool bitOrderGiven) {
  if (options.tilesGiven) {
    // Copied after the loop and not where -q is taken, so that "-q --tiles" and "--tiles -q" mean
    // the same.
    options.tiles.quiet = options.quiet;
    // One name for every picture's preview would have each replace the last.
    if (options.outDir && options.tiles.preview) return "--preview names one file, and --out-dir converts several";
    if (std::optional<std::string> problem = tileOptionsProblem(options.tiles)) return problem;
    // The layout of rows of indices, which tiles do not have.
    const IndexLayout& layout = options.request.layout;
    if (layout.arrangement == Arrangement::PAGES) return "--layout=pages lays out rows of indices, not tiles";
    // An alignment of 1 adds no bytes, so "--row-align=1" passes with tiles while 2 and above are
    // refused.
    if (layout.rowAlign != 1) return "--row-align pads rows of indices, not tiles";
    // What was given is tested here, not the values: "--bits=8 --tile-format=gb" is refused
    // although 8 is the default width.
    if ((layout.bitsGiven || bitOrderGiven) && options.tiles.format != TileFormat::LINEAR) {
      return std::string("--bits and --bit-order pack linear tiles, and --tile-format=") +
             tileFormatName(options.tiles.format) + " packs its own";
    }
    // The request gets its tiles only here, after quiet was copied in and the checks above have
    // passed. A copy made earlier would miss changes to options.tiles, and without --tiles none is
    // made.
    options.request.tiles = options.tiles;
  } else if (options.tileOptionGiven) {
    return *options.tileOptionGiven + " needs --tiles";
  }
  ConversionRequest& request = options.request;
  // Dithering moves colours on purpose; a strict run keeps every one.
  if (request.strict && request.dither != Dither::NONE) return "--strict and --dither exclude each other";
  // Every picture keeps its indices, so none is dithered.
  if (request.paletteFromInput && request.dither != Dither::NONE) {
    return "--palette=input and --dither exclude each other: the picture keeps its indices";
  }
  // A batch writes its palette once, before any picture brings its own.
  if (request.paletteFromInput && request.paletteOutput && options.outDir) {
    return "--palette=input gives each picture of --out-dir its own palette: --write-palette has none to write";
  }
  // These three wait until the whole line is read, so "--plan-size=3 --dither=positional" passes
  // in either order. The flags are tested because the request holds a plan size, a matrix and a
  // distance even when none was asked for.
  if (options.ppdNamed && request.dither != Dither::SEARCH) return "--viewing-ppd needs --dither=search";
  if (options.matrixNamed && request.dither != Dither::POSITIONAL) return "--dither-matrix needs --dither=positional";
  if (options.planNamed && request.dither != Dither::POSITIONAL) return "--plan-size needs --dither=positional";
  // Kept for last because it changes the layout as well as checking it. Batches and single runs
  // both pass here before their layout is compared with an output format.
  return pagesProblem(request.layout, bitOrderGiven);
}

// The names of a single run, INPUT and OUTPUT or none, and what they allow.
Options singleRunNames(Options options, int argc, char** argv) {
  if (options.keepPaths) return wrong(options, "--keep-paths keeps the inputs' folders under --out-dir");
  // No name at all is valid: input and output stay unset, for the dialogue or for a run that only
  // writes its palette. One name, or more than two, may come from a dithering kind written apart
  // from its option, so those messages end with ditherHint.
  const int names = argc - optind;
  if (names == 1) {
    return wrong(options, "an output is needed after the input " + quoted(argv[optind]) + ditherHint(argc, argv));
  }
  if (names > 2) {
    return wrong(options, "too many names: " + quoted(argv[optind + 2]) + " is a third" + ditherHint(argc, argv));
  }
  if (names == 2) {
    options.request.input = endpoint(argv[optind]);
    options.request.output = endpoint(argv[optind + 1]);
  }
  // A named output's format is its name's; standard output's is --type's.
  if (options.type) {
    // The count is tested first, as the output is set only when there are two names.
    if (names != 2 || !options.request.output->standardStream) {
      return wrong(options, "--type names the outputs of --out-dir, or standard output (-)");
    }
    if (*options.type == "c") {
      return wrong(options, "--type c writes a header beside the .c, which standard output has not");
    }
    // The type was checked when it was taken, so the lookup has a value. Its extension goes
    // through outputFormatOf just as a named output does, and both then meet the same layout
    // check.
    options.request.standardOutputFormat = outputFormatOf(outputTypeNamed(*options.type)->extension);
  }
  // Without names the format is not known yet, so there is nothing to hold the layout against.
  // With tiles the layout was judged in combinationProblem.
  if (names == 2 && !options.tilesGiven) {
    const Endpoint& output = *options.request.output;
    const OutputFormat format =
        output.standardStream ? options.request.standardOutputFormat : outputFormatOf(output.name);
    if (const std::optional<std::string> problem = layoutProblem(format, options.request.layout)) {
      return wrong(options, "cannot write " + outputDescription(format) + " " +
                                (output.standardStream ? "standard output" : quoted(output.name)) + ": " + *problem);
    }
  }
  if (options.request.paletteFromInput && !options.request.convertsPicture())
    return wrong(options, "--palette=input takes the palette from an input: name the input and an output");
  // Written after the conversion, the palette file may not replace either.
  const std::optional<std::string>& palette = options.request.paletteOutput;
  // The count keeps both reads of argv within the names that were given; with no names, optind may
  // equal argc.
  if (palette && names == 2 && (*palette == argv[optind] || *palette == argv[optind + 1]))
    return wrong(options, paletteNamesAFile(*palette));
  return options;
}

}  // namespace

Options parseOptions(int argc, char** argv) {
  Options options;
  opterr = 0;  // the messages are ours
  // getopt keeps its position between calls in this global, so setting it to 1 makes each parse
  // begin at the first argument.
  optind = 1;
  bool bitOrderGiven = false;
  for (;;) {
    // Taken before the call, because getopt_long moves optind past the option and a value given
    // apart from it. Within a cluster such as "-qx" the index stays on the word until its last
    // letter is read.
    const int previous = optind;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the command line is read before any thread runs
    const int option = getopt_long(argc, argv, ":p:qw:hVd:t:", LONG_OPTIONS, nullptr);
    if (option == -1) break;
    // These end the parse at once: "--help --bits=9" shows the help, while "--bits=9 --help" is a
    // usage error, as the bad value is met first.
    if (option == 'h' || option == 'V') {
      options.action = option == 'h' ? Options::Action::HELP : Options::Action::VERSION;
      return options;
    }
    // argv[argc] is a null pointer, from which no string may be built, so an index at the end
    // gives an empty text.
    const std::string given = previous < argc ? argv[previous] : "";
    bitOrderGiven = bitOrderGiven || option == BIT_ORDER;
    if (const std::optional<std::string> problem = takeOption(options, option, given)) return wrong(options, *problem);
  }
  // The options are judged together before any name is looked at, so a clash between them is told
  // even where the names are wrong too.
  if (const std::optional<std::string> problem = combinationProblem(options, bitOrderGiven)) {
    return wrong(options, *problem);
  }
  if (options.outDir) {
    // One type serves every output of a batch, so the layout is checked once, ahead of the inputs.
    // The dereference needs DEFAULT_OUTPUT_TYPE to be a known type, as a given one was checked in
    // takeOption.
    const OutputType type = *outputTypeNamed(options.type.value_or(DEFAULT_OUTPUT_TYPE));
    // Tiles are written as --tile-format says, whatever the outputs' names.
    const std::optional<std::string> problem =
        options.tilesGiven ? std::nullopt : layoutProblem(outputFormatOf(type.extension), options.request.layout);
    if (problem) return wrong(options, "cannot write outputs of type " + quoted(type.name) + ": " + *problem);
    return batchNames(options, argc, argv);
  }
  return singleRunNames(std::move(options), argc, argv);
}

// The text of --help.
constexpr const char* HELP_TEXT =
    "Usage: ombrett [OPTION]... [INPUT OUTPUT]\n"
    "  or:  ombrett [OPTION]... -d DIR INPUT...\n"
    "Convert a true-colour picture (a PNG, JPEG, binary PPM or PGM, or raw: three\n"
    "bytes a pixel, no header) into palette indices, matching every pixel's\n"
    "colour levels, or its nearest colour, against the entries of a palette.\n"
    "A PNG's transparent pixels (alpha or tRNS) take the entry --transparent\n"
    "or an .act palette names; with transparent pixels and no such entry the\n"
    "run fails.\n"
    "\n"
    "Without INPUT and OUTPUT it asks for the two names. INPUT - reads the image\n"
    "from standard input, OUTPUT - writes the indices to standard output (raw,\n"
    "or as --type says).\n"
    "A PNG, JPEG or PPM/PGM input is decoded; an OUTPUT named *.png is written\n"
    "as an indexed PNG whose colour map is the palette, *.gif as a GIF and\n"
    "*.bmp as a BMP whose colour table it is, *.h as C source, *.c as C source\n"
    "with a header *.h beside it; one named for another kind of picture (*.jpg,\n"
    "*.ppm, *.tiff...) is refused. An indexed PNG whose colour map is the\n"
    "palette, or its first entries, keeps every pixel's index as it stands,\n"
    "unmatched.\n"
    "\n"
    "With -d every INPUT is converted into DIR, named after it with the\n"
    "extension of the output type, several pictures at once; with\n"
    "--keep-paths, into its own folders under DIR, made where missing.\n"
    "\n"
    "  -p, --palette=FILE  the palette: 768 bytes of RGB, .act, GIMP .gpl, JASC-PAL,\n"
    "                      lines of RRGGBB, or a PNG's colour map or pixels\n"
    "                      (default: RGB.PAL in the current folder); input: an\n"
    "                      indexed PNG input's own colour map\n"
    "      --match=KIND    levels (the default: every entry whose colour levels\n"
    "                      are the pixel's), rgb (the nearest entry in RGB) or\n"
    "                      oklab (the nearest in the Oklab colour space);\n"
    "                      ties go to the lowest entry\n"
    "      --strict        fail unless every pixel is exactly an entry's colour\n"
    "                      (by levels: its levels give exactly one entry; an\n"
    "                      indexed PNG: the palette keeps its index)\n"
    "      --bits=N        1, 2, 4 or 8 bits an index: below 8 packed, each row\n"
    "                      padded to a whole byte (raw, C source and PNG outputs;\n"
    "                      default: 8, a PNG the fewest its palette needs)\n"
    "      --bit-order=ORDER  msb (the default: the leftmost pixel in a byte's\n"
    "                      most significant bits, as a PNG has it) or lsb\n"
    "      --layout=KIND   rows (the default) or pages: 1 bit a pixel as SSD1306\n"
    "                      and SH1106 hold it, a byte a column of 8 rows, the\n"
    "                      top one in bit 0, a last part page of index 0\n"
    "      --row-align=N   pad each row (or page) with zero bytes to a multiple\n"
    "                      of N bytes, 1 to 65536 (raw and C source outputs)\n"
    "      --c-name=NAME   the arrays' name in a C source output, no keyword of C or\n"
    "                      C++ nor a name the source uses (default: from the\n"
    "                      output's name, image_ before it where it is not free)\n"
    "      --c-palette=KIND  the palette in a C source output, each component\n"
    "                      rounded to its bits: rgb888 (the default, three bytes\n"
    "                      an entry), rgb565, bgr565, rgb555, bgr555 (bit 15 zero),\n"
    "                      rgb444 (uint16_t), argb8888 (uint32_t), rgb332\n"
    "                      (uint8_t), values in the compiler's byte order;\n"
    "                      rgb565le, rgb565be (two bytes, low or high first);\n"
    "                      or none\n"
    "      --write-palette=FILE  write the palette in use to FILE, by its extension:\n"
    "                      .gpl (GIMP), .pal (JASC), .act (Adobe), .hex, .png\n"
    "                      (a swatch) or .bin (raw, in the --c-palette form);\n"
    "                      without INPUT and OUTPUT, only that\n"
    "  -q, --quiet         show no counters\n"
    "  -w, --width=W       the width of a raw picture, for a picture output\n"
    "                      or dithering\n"
    "      --height=H      the height of a raw picture, so that one from a pipe\n"
    "                      becomes a picture; it must give exactly W x H pixels\n"
    "      --dither[=KIND] spread each pixel's difference to its entry's colour:\n"
    "                      floyd-steinberg (the default), jarvis, stucki, burkes,\n"
    "                      sierra, sierra2, sierra-lite, atkinson (3/4 of it),\n"
    "                      riemersma (along a Hilbert curve), search (direct\n"
    "                      binary search: the closest picture to the eye, for\n"
    "                      photographs; slower), ordered (8 x 8 Bayer offsets),\n"
    "                      positional (mixes of two entries by a threshold\n"
    "                      matrix: for any palette, pixel art and animation)\n"
    "                      or none\n"
    "      --dither-matrix=M  positional dithering's matrix: bayer2, bayer4,\n"
    "                      bayer8 (the default), bayer16 or blue-noise (64 x 64)\n"
    "      --plan-size=N   the most entries positional dithering mixes for a\n"
    "                      colour: 2 (the default), 3 or 4, which reach colours\n"
    "                      between three or four entries: for small palettes\n"
    "      --diffusion-space=SPACE  carry the error in linear light (linear, the\n"
    "                      default, for photographs) or in sRGB values (srgb)\n"
    "      --scan=ORDER    serpentine (the default) or raster rows\n"
    "      --dither-strength=S  the share of the error passed on, 0 to 1 (1)\n"
    "      --dither-map=MAP  none (the default) or edges: diffuse less at edges\n"
    "                      and in noise, for logos, text and line art\n"
    "      --viewing-ppd=N  the search's viewing distance, in pixels a degree of\n"
    "                      sight, 5 to 200 (40; 20 for pixels seen three times\n"
    "                      bigger, 60 for a picture seen at its size)\n"
    "  -d, --out-dir=DIR   convert every INPUT into the folder DIR\n"
    "  -t, --type=TYPE     the outputs' type with -d, or standard output's: idx\n"
    "                      (raw indices, the default), png (indexed PNG), h (C\n"
    "                      source), c (C source and its header, with -d), gif\n"
    "                      or bmp\n"
    "      --keep-paths    with -d, each output in its INPUT's folders under DIR:\n"
    "                      a/x.png gives DIR/a/x.idx; no absolute INPUT nor '..'\n"
    "      --png-level=N   an indexed PNG's compression, 0 (none, fastest) to 9\n"
    "                      (the smallest file); 6 by default\n"
    "      --max-pixels=N  refuse a PNG, JPEG or PPM picture of more than N pixels\n"
    "                      (default: 134217728, 128 Mi); with --tiles raw ones too\n"
    "      --transparent=INDEX|#RRGGBB  the palette entry that transparent pixels\n"
    "                      take (over an .act file's); by colour, the entry of\n"
    "                      that colour, and every pixel of exactly that colour\n"
    "                      is transparent too (a colour key)\n"
    "      --alpha-threshold=N  a pixel of less alpha than N (0 to 255, 128 by\n"
    "                      default) is transparent, the others keep their colour\n"
    "      --tiles[=WxH]   write a console's tiles (8x8 by default; 16x16, 8x16)\n"
    "                      and beside OUTPUT its map (.map, .attr) and palette\n"
    "                      (.pal); OUTPUT *.h or *.c is one C source, *.inc,\n"
    "                      *.asm or *.s an assembly include\n"
    "      --pad=INDEX     fill a picture out to whole tiles with INDEX\n"
    "      --dedup=KIND    none, exact (the default: equal tiles stored once) or\n"
    "                      flips (mirrored ones too, the map carrying the flips)\n"
    "      --tile-base=N   number the stored tiles from N\n"
    "      --tile-format=F gb, gb1, nes, snes2, snes4, snes8, gba4, gba8, md or\n"
    "                      linear (the default: as --bits and --bit-order say)\n"
    "      --map-format=F  gb (and its attributes), snes, gba, md or nes (and its\n"
    "                      attribute table); by default the tile format's\n"
    "      --subpalettes=N split the palette into N sub-palettes of equal size,\n"
    "                      each tile taking the one that fits it best\n"
    "      --palette-format=F  the palette beside the tiles, matched as rounded:\n"
    "                      bgr555 (16-bit little-endian) or md (9-bit, big-endian)\n"
    "      --tile-output=KIND  files (side by side), c, rgbds or ca65, over what\n"
    "                      OUTPUT's name says\n"
    "      --preview=FILE  also write the stored tiles as an indexed PNG\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "The exit status is 0 on success, 1 when the conversion fails and 2 for\n"
    "a wrong command line. See ombrett(1) for the whole of it.\n";

// The limits and defaults in the text are written out by hand, such as 65536 for --row-align and 5
// to 200 for --viewing-ppd. They do not follow MOST_ROW_ALIGN, LEAST_VIEWING_PPD or
// MOST_VIEWING_PPD, so a change to one of these needs a change there.
std::string helpText() { return HELP_TEXT; }

}  // namespace ombrett
