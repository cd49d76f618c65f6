/*
 * Cuts a picture of palette indices into tiles, dropping repeats, and writes them with their map,
 * attributes and palette as raw files, C source or assembly. TileOutputs settles the container and
 * map format when built and opens the files that go beside the output; its recording() may wrap
 * the picture's source to keep what was read, and its sink() makes the TileSink that the indices
 * go to. The sink cuts rows of tiles as they arrive, or holds the whole picture where sub-palettes
 * have to be chosen, and finish() packs, encodes and writes everything. recording() has to come
 * before sink(), which copies the flag it sets, while the recorded bytes and the summary are
 * shared by reference, so the TileOutputs must outlive its sink. tellSummary() has something to
 * tell once finish() is through.
 */
#include "tile_outputs.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "c_source_sink.h"
#include "console_palette.h"
#include "errors.h"
#include "formats.h"
#include "palette_export.h"
#include "subpalettes.h"
#include "text.h"
#include "threads.h"
#include "tile_formats.h"
#include "tile_maps.h"
#include "tile_set.h"

namespace ombrett {
namespace {

constexpr std::uint32_t PREVIEW_COLUMNS = 16;  // tiles a row of the preview

// The last dot counts if it comes after the last slash, so "art.d/tiles" has no extension and
// "Tiles.ASM" gives ".asm", dot included. Letters are lowered by ASCII arithmetic, so the locale
// plays no part.
std::string lowerExtension(const std::string& name) {
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = name.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return extension;
}

// An empty optional equals neither format, so no map means no attributes either.
bool hasAttributes(std::optional<MapFormat> map) { return map == MapFormat::GB || map == MapFormat::NES; }

// One array of a C source or an assembly include: its name's suffix, its
// bytes, and whether they are 16-bit little-endian words (dw lines).
struct Section {
  const char* suffix;
  // Borrowed: the vector must live until the text has been built.
  const std::vector<std::uint8_t>* bytes;
  bool words;
};

std::string hexByte(std::uint8_t value, const char* prefix) {
  // Room for a two-character prefix, two digits and the closing null.
  char text[8];
  std::snprintf(text, sizeof text, "%s%02x", prefix, value);
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  return text;
}

std::string cSource(const std::string& name, const std::vector<Section>& sections, const TileSet& set,
                    bool definitions) {
  const std::string macro = upper(name);
  std::string text = "/* Tiles and their map, as video memory takes them. */\n";
  if (!definitions) text += "#ifndef " + macro + "_H\n#define " + macro + "_H\n";
  text += "#include <stdint.h>\n\n";
  text += "#define " + macro + "_TILE_COUNT " + std::to_string(set.stored()) + "\n";
  text += "#define " + macro + "_MAP_WIDTH " + std::to_string(set.columns) + "\n";
  text += "#define " + macro + "_MAP_HEIGHT " + std::to_string(set.rows) + "\n";
  // The true size, which is 0 for an empty section although its array below is declared with one
  // element.
  for (const Section& section : sections)
    text += "#define " + macro + "_" + upper(section.suffix) + "_BYTES " + std::to_string(section.bytes->size()) + "\n";
  for (const Section& section : sections) {
    // C has no arrays of length zero, hence the length of at least 1.
    text += std::string("\n") + (definitions ? "" : "static ") + "const uint8_t " + name + "_" + section.suffix + "[" +
            std::to_string(std::max<std::size_t>(1, section.bytes->size())) + "] = {";
    for (std::size_t at = 0; at < section.bytes->size(); ++at)
      text += (at % 16 == 0 ? "\n  " : " ") + hexByte((*section.bytes)[at], "0x") + ",";
    text += "\n};\n";
  }
  if (!definitions) text += "\n#endif\n";
  return text;
}

// The two dialects differ in how a constant is set, how a label ends and what the data directives
// are called; the rest of the text is the same for both. In RGBDS a double colon also exports the
// label to other objects.
std::string assembly(const std::string& name, const std::vector<Section>& sections, const TileSet& set,
                     TileContainer dialect) {
  const bool rgbds = dialect == TileContainer::RGBDS;
  const std::string equals = rgbds ? " EQU " : " = ";
  const std::string macro = upper(name);
  std::string text = "; Tiles and their map, as video memory takes them.\n";
  const auto constant = [&](const std::string& suffix, std::size_t value) {
    text.append(macro).append(suffix).append(equals).append(std::to_string(value)).append("\n");
  };
  constant("_TILE_COUNT", set.stored());
  constant("_MAP_WIDTH", set.columns);
  constant("_MAP_HEIGHT", set.rows);
  for (const Section& section : sections) {
    std::string suffix = "_";
    suffix.append(upper(section.suffix)).append("_BYTES");
    constant(suffix, section.bytes->size());
  }
  for (const Section& section : sections) {
    text += "\n";
    text += name + "_" + section.suffix + (rgbds ? "::\n" : ":\n");
    const std::vector<std::uint8_t>& bytes = *section.bytes;
    // A section of words must have an even number of bytes, since each step reads bytes[at + 1] as
    // well. The 16 bytes of a line are a multiple of either step, so `at` lands on every line
    // start.
    const std::size_t step = section.words ? 2 : 1;
    constexpr std::size_t perLine = 16;  // bytes a line
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      const bool first = at % perLine == 0;
      if (first) {
        if (at != 0) text += "\n";
        text += "  ";
        text += section.words ? (rgbds ? "dw " : ".word ") : (rgbds ? "db " : ".byte ");
      } else {
        text += ",";
      }
      // A word as its value: its high byte first in the digits.
      text += "$";
      // Bytes 34 12 in memory come out as $1234, which the assembler stores low byte first again,
      // giving back the same two bytes.
      if (section.words) text += hexByte(bytes[at + 1], "");
      text += hexByte(bytes[at], "");
    }
    if (!bytes.empty()) text += "\n";
  }
  return text;
}

// Takes the indices of one picture through write() and makes the files in finish(). Whether
// cutter_ is set decides the way through: with it, indices_ holds just the rows still short of a
// full row of tiles; without it, indices_ grows to the whole picture and is cut at the end.
class TileSink final : public IndexSink {
 public:
  // The request, the recorded bytes, the summary and the threads are kept by reference and must
  // outlive the sink; the palette is copied. request.tiles must be set, as it is dereferenced
  // here.
  TileSink(const Services& services, const ConversionRequest& request, const Palette& palette, std::uint32_t width,
           Threads& threads, std::string output, TileContainer container, std::optional<MapFormat> map,
           const std::vector<std::uint8_t>& recorded, bool recordsIndices, std::string& summary)
      : services_(services),
        request_(request),
        tiles_(*request.tiles),
        palette_(palette),
        width_(width),
        threads_(threads),
        output_(std::move(output)),
        shown_(quoted(output_)),
        container_(container),
        map_(map),
        recorded_(recorded),
        recordsIndices_(recordsIndices),
        summary_(summary) {
    // Without sub-palettes, which weigh whole tiles of colour, the rows are
    // cut as they come: the picture is never held whole. A picture not of
    // whole tiles' width, and nothing to fill it, is held to be refused
    // with its height.
    const auto across = static_cast<std::uint32_t>(tiles_.width);
    if (tiles_.subpalettes <= 1 && (width_ % across == 0 || tiles_.pad)) {
      // Rounded up to whole tiles: a width of 20 with tiles 8 across gives (20 + 7) / 8 * 8 = 24,
      // and a width of 24 stays 24.
      paddedWidth_ = (width_ + across - 1) / across * across;
      cutter_ = std::make_unique<TileCutter>(paddedWidth_, tiles_);
    }
  }
  void write(std::span<const std::uint8_t> indices) override;
  void finish() override;
  // Room for a picture of that many pixels, where it is held whole.
  void reserve(std::size_t pixels) {
    if (!cutter_) indices_.reserve(pixels);
  }

 private:
  void writeFiles(const TileSet& set, const std::vector<std::uint8_t>& tiles, const EncodedMap& map,
                  const std::vector<std::uint8_t>& palette);
  void writePreview(const TileSet& set);
  void summarise(const TileSet& set);
  // The picture's colours, filled out to `width` as its indices were.
  std::vector<std::uint8_t> colours(std::uint32_t width) const;
  // Each tile's sub-palette chosen, the indices made its own.
  SubpaletteChoice chooseSubpalettes(std::uint32_t width);
  // Cuts the rows of tiles that the indices held complete.
  void cutRows();
  // The tiles of the picture held whole, or of the rows cut as they came.
  TileSet cutPicture();

  Services services_;
  const ConversionRequest& request_;
  const TileRequest& tiles_;
  Palette palette_;
  std::uint32_t width_;
  Threads& threads_;
  // Must stay declared before shown_: members are initialised in the order of declaration, and
  // shown_ is made from output_ after the name has been moved into it.
  std::string output_;
  std::string shown_;
  TileContainer container_;
  std::optional<MapFormat> map_;
  std::vector<std::uint8_t> indices_;
  // What the source gave, three bytes a pixel in rows of width_, without padding; filled while the
  // picture is read. It stays empty unless there is more than one sub-palette.
  const std::vector<std::uint8_t>& recorded_;
  // Whether the first byte of each recorded three is a palette index rather than the red of a
  // colour.
  bool recordsIndices_;
  std::string& summary_;  // told once the files are in place
  // Filled in by chooseSubpalettes() and kept, since cutPicture() needs the same area sizes to
  // look up each tile's choice.
  SubpaletteRequest subpalettes_;
  std::unique_ptr<TileCutter> cutter_;  // where the rows are cut as they come
  std::uint32_t paddedWidth_ = 0;
  std::uint64_t pixels_ = 0;        // taken in all
  std::vector<std::uint8_t> band_;  // a row of tiles, filled out to paddedWidth_
};

// Takes any number of indices, not necessarily whole rows. They are counted before they are
// stored, so a piece that would pass the limit is refused without being held.
void TileSink::write(std::span<const std::uint8_t> indices) {
  pixels_ += indices.size();
  // A raw picture has no header to bound it: the tiles, or the picture
  // held whole, would grow with whatever the input goes on to give.
  if (pixels_ > request_.mostPixels) {
    throw Error("cannot cut the picture for " + shown_ + " into tiles: it has more than the limit of " +
                std::to_string(request_.mostPixels) + " pixels; --max-pixels raises it");
  }
  indices_.insert(indices_.end(), indices.begin(), indices.end());
  if (cutter_) cutRows();
}

void TileSink::cutRows() {
  const std::size_t rows = static_cast<std::size_t>(tiles_.height);
  // Indices in one row of tiles before padding. With a width of 20 and tiles 8 high that is 160,
  // so 400 held indices give two rows of tiles and leave 80 for the next call.
  const std::size_t band = static_cast<std::size_t>(width_) * rows;
  std::size_t at = 0;
  for (; at + band <= indices_.size(); at += band) {
    if (paddedWidth_ == width_) {
      cutter_->addTileRow(std::span(indices_).subspan(at, band));
    } else {
      // The whole band is set to the pad index first and the picture's rows are copied over its
      // left part, which leaves the columns from width_ on as padding. The assign also clears what
      // the band before left there.
      band_.assign(paddedWidth_ * rows, static_cast<std::uint8_t>(tiles_.pad.value_or(0)));
      for (std::size_t y = 0; y < rows; ++y) {
        std::copy_n(indices_.begin() + static_cast<std::ptrdiff_t>(at + y * width_), width_,
                    band_.begin() + static_cast<std::ptrdiff_t>(y * paddedWidth_));
      }
      cutter_->addTileRow(band_);
    }
    // Refused as soon as the map cannot number them, not once all are
    // stored, naming the first number past its own as the end would.
    if (map_ && tiles_.base + cutter_->stored() > mapTileCount(*map_))
      checkTileNumber(mapTileCount(*map_), *map_, shown_);
  }
  // Erased once after the loop, so the remainder is moved to the front a single time however many
  // bands were cut. What stays is always less than one band, which cutPicture() relies on.
  indices_.erase(indices_.begin(), indices_.begin() + static_cast<std::ptrdiff_t>(at));
}

// Called once all indices are in and finish() has found them to be whole rows.
TileSet TileSink::cutPicture() {
  const std::string picture = "the picture for " + shown_;
  if (!cutter_) {
    // From here on the rows of indices_ are `width` long, which may be more than width_; the
    // recorded bytes keep the old width.
    const std::uint32_t width = padToTiles(indices_, width_, tiles_.width, tiles_.height, tiles_.pad, picture);
    std::optional<SubpaletteChoice> choice;
    // Has to come before cutTiles(), because it replaces indices_ and the tiles must be cut from
    // the replaced ones.
    if (tiles_.subpalettes > 1) choice = chooseSubpalettes(width);
    TileSet set = cutTiles(indices_, width, tiles_);
    if (choice) {
      // The cut set does not know the choice, so each map entry is given its sub-palette here, by
      // the tile's place in the picture and not by its stored number.
      for (std::uint32_t row = 0; row < set.rows; ++row)
        for (std::uint32_t column = 0; column < set.columns; ++column)
          set.map[row * set.columns + column].subpalette =
              subpaletteOfTile(*choice, subpalettes_, column, row, set.tileWidth, set.tileHeight);
    }
    return set;
  }
  // The rows short of a last row of tiles, filled out with the pad index.
  if (!indices_.empty()) {
    // Without a pad index the call must not return, since the next statement dereferences it.
    // pixels_ / width_ is the exact height, as finish() has checked that it divides.
    if (!tiles_.pad) refuseTileSize(width_, pixels_ / width_, tiles_.width, tiles_.height, picture);
    // Fewer indices than one band are held, so this can only grow them, to exactly one band.
    // cutRows() then cuts it, filling out its width too where needed, and leaves indices_ empty.
    indices_.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(tiles_.height),
                    static_cast<std::uint8_t>(*tiles_.pad));
    cutRows();
  }
  return cutter_->finish();
}

// Tiles, map and palette are all made before the first write, so that an error in packing or
// encoding comes up before any output has been written. The summary is set last, and so stays
// empty if a write throws.
void TileSink::finish() {
  // A raw picture's last row cut short is no picture of that width.
  if (pixels_ % width_ != 0) {
    throw Error("cannot cut the picture for " + shown_ + " into tiles: the width " + std::to_string(width_) +
                " does not divide its " + std::to_string(pixels_) + " pixels");
  }
  const TileSet set = cutPicture();
  const std::vector<std::uint8_t> tiles = packTiles(set, tiles_.format, request_.layout, shown_);
  const EncodedMap map = map_ ? encodeMap(set, *map_, shown_) : EncodedMap{};
  const std::vector<std::uint8_t> palette =
      tiles_.palette ? paletteInConsoleForm(palette_, *tiles_.palette) : std::vector<std::uint8_t>{};
  writeFiles(set, tiles, map, palette);
  if (tiles_.preview) writePreview(set);
  summarise(set);
}

// Expects indices_ already filled out to rows of `width`, as padToTiles() leaves them. Gives three
// bytes a pixel, in step with those indices.
std::vector<std::uint8_t> TileSink::colours(std::uint32_t width) const {
  const std::size_t height = indices_.size() / width;
  std::vector<std::uint8_t> rgb(indices_.size() * 3);
  // Worked out even where there is no pad index; entry 0 then stands in, and is not used as long
  // as every pixel was recorded.
  const std::uint8_t* padColour = palette_.colours.data() + std::ptrdiff_t{3} * tiles_.pad.value_or(0);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t from = (y * width_ + x) * 3;
      // Both tests are needed. With a picture 20 wide filled out to 24, x = 20 in row 0 would
      // otherwise read the first pixel of row 1; rows added below the picture lie past the end of
      // the recorded bytes.
      const bool inside = x < width_ && from + 3 <= recorded_.size();
      const std::uint8_t* colour = !inside           ? padColour
                                   : recordsIndices_ ? palette_.colours.data() + std::ptrdiff_t{3} * recorded_[from]
                                                     : recorded_.data() + from;
      std::copy_n(colour, 3, rgb.begin() + static_cast<std::ptrdiff_t>((y * width + x) * 3));
    }
  }
  return rgb;
}

// Replaces indices_ with those of the choice, so it must run once per picture, after padding and
// before cutting.
SubpaletteChoice TileSink::chooseSubpalettes(std::uint32_t width) {
  // 16 entries split into 4 sub-palettes of 4; 15 entries are refused.
  if (palette_.entries % tiles_.subpalettes != 0) {
    throw Error("cannot write tiles " + shown_ + ": the palette's " + std::to_string(palette_.entries) +
                " entries do not split into " + std::to_string(tiles_.subpalettes) + " sub-palettes of equal size");
  }
  subpalettes_.count = tiles_.subpalettes;
  subpalettes_.sharedZero = map_ == MapFormat::NES;
  subpalettes_.transparent = palette_.transparent;
  subpalettes_.match = request_.match;
  subpalettes_.dither = request_.dither != Dither::NONE;
  // The NES gives a sub-palette to each 16 x 16 area, the others to each tile.
  subpalettes_.areaWidth = map_ == MapFormat::NES ? std::max(16, tiles_.width) : tiles_.width;
  subpalettes_.areaHeight = map_ == MapFormat::NES ? std::max(16, tiles_.height) : tiles_.height;
  // The namespace has to be named, as this method of the same name hides the free function.
  SubpaletteChoice choice = ombrett::chooseSubpalettes(colours(width), indices_, width, palette_, subpalettes_,
                                                       spreadOver(threads_, request_.tuning.threads));
  // A copy and not a move, since the choice is returned whole to the caller, who looks up the
  // sub-palettes in it.
  indices_ = choice.indices;
  return choice;
}

// A binary container gets one channel per kind of data; the text containers put everything into
// the main output.
void TileSink::writeFiles(const TileSet& set, const std::vector<std::uint8_t>& tiles, const EncodedMap& map,
                          const std::vector<std::uint8_t>& palette) {
  Files& files = services_.files;
  if (container_ == TileContainer::BINARY) {
    // The conditions below must match those of tileFilesBeside(), which decides the channels that
    // are opened: a write without its match there would go to a channel that the constructor did
    // not open.
    files.write(OUTPUT_CHANNEL, tiles);
    if (map_) files.write(TILE_MAP_CHANNEL, map.map);
    if (hasAttributes(map_)) files.write(TILE_ATTRIBUTES_CHANNEL, map.attributes);
    if (tiles_.palette) files.write(TILE_PALETTE_CHANNEL, palette);
    return;
  }
  std::vector<Section> sections = {{"tiles", &tiles, false}};
  // Words are written from little-endian pairs, so the two-byte entries of MD are left as single
  // bytes, which keeps them in the order they were encoded in.
  const bool wordMap = map.entryBytes == 2 && map_ != MapFormat::MD;
  if (map_) sections.push_back({"map", &map.map, wordMap});
  if (hasAttributes(map_)) sections.push_back({"attributes", &map.attributes, false});
  if (tiles_.palette) sections.push_back({"palette", &palette, tiles_.palette == PaletteForm::BGR555});
  const std::string name = request_.layout.cName.empty() ? cIdentifierOf(output_) : request_.layout.cName;
  // An extension other than .c, which a container asked for by name may have, gets the header
  // form.
  const std::string text = container_ == TileContainer::C_SOURCE
                               ? cSource(name, sections, set, lowerExtension(output_) == ".c")
                               : assembly(name, sections, set, container_);
  files.write(OUTPUT_CHANNEL, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The stored tiles side by side, PREVIEW_COLUMNS a row, the last row's
// empty places index 0.
void TileSink::writePreview(const TileSet& set) {
  // At least one tile's place, so that the picture has a size even if nothing is stored and the
  // division by `columns` below holds.
  const std::size_t stored = std::max<std::size_t>(1, set.stored());
  // 5 tiles make one row of 5 columns; 40 make 3 rows of 16, with the last 8 places left empty.
  const auto columns = static_cast<std::uint32_t>(std::min<std::size_t>(PREVIEW_COLUMNS, stored));
  const auto rows = static_cast<std::uint32_t>((stored + columns - 1) / columns);
  const auto tileWidth = static_cast<std::size_t>(set.tileWidth), tileHeight = static_cast<std::size_t>(set.tileHeight);
  const std::size_t width = columns * tileWidth, height = rows * tileHeight;
  std::vector<std::uint8_t> pixels(width * height, 0);
  for (std::size_t tile = 0; tile < set.stored(); ++tile) {
    // With 16 columns and tiles of 8 x 8, tile 18 goes to column 2 of row 1, its corner at left
    // 16, top 8.
    const std::size_t left = tile % columns * tileWidth, top = tile / columns * tileHeight;
    for (std::size_t y = 0; y < tileHeight; ++y) {
      std::copy_n(set.pixels.begin() + static_cast<std::ptrdiff_t>(tile * set.tilePixels() + y * tileWidth), tileWidth,
                  pixels.begin() + static_cast<std::ptrdiff_t>((top + y) * width + left));
    }
  }
  IndexLayout layout;
  // Doubled until the entries fit, which keeps to the depths 1, 2, 4 and 8 that an indexed PNG
  // allows: 5 entries need 4 bits, since 2 bits hold just 4.
  layout.bits = 1;
  while (1 << layout.bits < palette_.entries) layout.bits *= 2;
  // The length counts PIXEL_BYTES for each pixel, although the sink is then handed one index a
  // pixel.
  const SinkRequest preview{.format = OutputFormat::INDEXED_PNG,
                            .channel = PREVIEW_CHANNEL,
                            .shown = quoted(*tiles_.preview),
                            .palette = palette_,
                            .width = static_cast<int>(width),
                            .length = static_cast<std::int64_t>(width * height * PIXEL_BYTES),
                            .layout = layout,
                            .encoding = {},
                            .header = std::nullopt};
  const std::unique_ptr<IndexSink> sink = openIndexSink(preview, services_.files, threads_);
  sink->write(pixels);
  sink->finish();
}

// Leaves the summary empty when quiet, which tellSummary() takes as nothing to tell.
void TileSink::summarise(const TileSet& set) {
  if (tiles_.quiet) return;
  // A set, so that a sub-palette used by many tiles counts once; without sub-palettes the entries
  // share one number and the count is 1.
  std::set<int> subpalettes;
  for (const MapEntry& entry : set.map) subpalettes.insert(entry.subpalette);
  const auto plural = [](std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
  };
  summary_ = shown_ + ": " + plural(set.stored(), "unique tile", "unique tiles") + ", " +
             plural(set.saved(), "tile", "tiles") + " saved by dedup, " +
             plural(subpalettes.size(), "sub-palette", "sub-palettes") + " used";
}

}  // namespace

// A container asked for wins over the extension. An extension that is not known, or none at all,
// means binary.
TileContainer tileContainerFor(const std::string& output, const TileRequest& request) {
  if (request.container) return *request.container;
  const std::string extension = lowerExtension(output);
  if (extension == ".h" || extension == ".c") return TileContainer::C_SOURCE;
  if (extension == ".inc" || extension == ".asm" || extension == ".s") return request.assembly;
  return TileContainer::BINARY;
}

// "out/tiles.bin" with ".map" gives "out/tiles.map"; "out/.tiles" gives "out/.tiles.map"; and
// "a.d/tiles" gives "a.d/tiles.map", as its dot lies before the name starts.
std::string besideTiles(const std::string& output, const std::string& extension) {
  const std::size_t slash = output.find_last_of('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = output.find_last_of('.');
  // A leading dot is part of the name, not an extension.
  const bool hasExtension = dot != std::string::npos && dot > start;
  return (hasExtension ? output.substr(0, dot) : output) + extension;
}

// Empty for the text containers, which carry the map and palette within the output itself. The
// preview is not listed, as its name is given and not derived.
std::vector<std::pair<std::string, Channel>> tileFilesBeside(const std::string& output, const TileRequest& request) {
  std::vector<std::pair<std::string, Channel>> files;
  if (tileContainerFor(output, request) != TileContainer::BINARY) return files;
  const std::optional<MapFormat> map = request.map ? request.map : defaultMapFormat(request.format);
  if (map) files.emplace_back(besideTiles(output, ".map"), TILE_MAP_CHANNEL);
  if (hasAttributes(map)) files.emplace_back(besideTiles(output, ".attr"), TILE_ATTRIBUTES_CHANNEL);
  if (request.palette) files.emplace_back(besideTiles(output, ".pal"), TILE_PALETTE_CHANNEL);
  return files;
}

// The container and map format are worked out by the same rules as in tileFilesBeside(), so the
// files opened here are those the sink writes. The main output itself is not opened here.
TileOutputs::TileOutputs(const Services& services, const ConversionRequest& request, const std::string& output)
    : services_(services),
      request_(request),
      output_(output),
      container_(tileContainerFor(output, *request.tiles)),
      map_(request.tiles->map ? request.tiles->map : defaultMapFormat(request.tiles->format)) {
  for (const auto& [name, channel] : tileFilesBeside(output, *request.tiles)) openBeside(name, channel);
  if (request.tiles->preview) openBeside(*request.tiles->preview, PREVIEW_CHANNEL);
}

void TileOutputs::openBeside(const std::string& name, Channel channel) {
  // Checked before opening, so that a name refused here has not been opened yet.
  if (request_.paletteOutput) refusePaletteOutputOver(services_.files, request_, name, "output");
  services_.files.openOutput(name, channel);
}

// Call after recording(), whose flag is passed by value; the bytes recorded may still grow
// afterwards, as they are passed by reference.
std::unique_ptr<IndexSink> TileOutputs::sink(const Palette& palette, std::uint32_t width,
                                             std::optional<std::int64_t> length, Threads& threads) {
  // An index that no entry gives shows no colour, in the tiles or the preview.
  if (const std::optional<int> pad = request_.tiles->pad; pad && *pad >= palette.entries) {
    throw Error("cannot write tiles " + quoted(output_) + ": the pad index " + std::to_string(*pad) +
                " is past the palette's " + std::to_string(palette.entries) + " entries");
  }
  auto sink = std::make_unique<TileSink>(services_, request_, palette, width, threads, output_, container_, map_,
                                         recorded_, recordsIndices_, summary_);
  // The length is in bytes at PIXEL_BYTES a pixel, while the sink holds one byte a pixel. Where it
  // is not known the sink grows as indices come.
  if (length) sink->reserve(static_cast<std::size_t>(*length / PIXEL_BYTES));
  return sink;
}

void TileOutputs::tellSummary() const {
  if (!summary_.empty()) services_.warnings.tellResult(summary_);
}

// The colours are needed just for choosing among several sub-palettes; otherwise the source is
// handed back as it came and nothing is kept.
std::unique_ptr<PixelSource> TileOutputs::recording(std::unique_ptr<PixelSource> source, bool handsOutIndices) {
  if (request_.tiles->subpalettes <= 1) return source;
  recordsIndices_ = handsOutIndices;
  return std::make_unique<RecordingSource>(std::move(source), recorded_);
}

// Keeps the bytes actually read, not the whole span, so a short read leaves no stale bytes among
// the recorded ones and pixel offsets stay true.
std::size_t RecordingSource::read(std::span<std::uint8_t> into) {
  const std::size_t got = source_->read(into);
  recorded_.insert(recorded_.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(got));
  return got;
}

}  // namespace ombrett
