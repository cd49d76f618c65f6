// The layouts of the indices: a whole run with the in-memory services, raw
// pixels matched to the nearest entry of a palette of 1 to 256 colours,
// written raw or as C source, packed to 1, 2, 4 or 8 bits, in either bit
// order, rows padded or not, --strict or not, on one or several threads; or
// the packing alone, in rows or pages, fed in pieces of any size. Each outcome is checked against this file's own model
// of it: the nearest entry found by a plain search, the bits packed one at a time, the C source's text written out line
// by line, the C name as the output's file name gives it, and the error where the model says there is one.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "c_source_sink.h"
#include "console_runs.h"
#include "errors.h"
#include "fuzz_settings.h"
#include "index_packing.h"
#include "memory_services.h"
#include "request.h"
#include "unread_pictures.h"

namespace {

using ombrett::Bytes;
using ombrett::fuzz::Settings;

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

void expect(bool holds, const std::string& what) {
  if (!holds) finding(what);
}

// How the model lays the indices out.
struct Layout {
  int bits = 8;
  bool lsbFirst = false;
  bool pages = false;
  std::size_t rowAlign = 1;
};

// `bytes` padded with zero bytes to a multiple of the alignment.
void padRow(Bytes& bytes, std::size_t from, std::size_t align) {
  while ((bytes.size() - from) % align != 0) bytes.push_back(0);
}

// Each row's indices in `bits` bits, most significant first (or, lsb first,
// each index in the next bits up from bit 0), the row's last byte filled
// with zero bits: a list of bits, then bytes of eight; each row then padded
// to its alignment.
Bytes packedOneBitAtATime(const Bytes& indices, const Layout& layout, std::size_t width) {
  Bytes packed;
  for (std::size_t row = 0; row * width < indices.size(); ++row) {
    std::vector<int> stream;
    for (std::size_t at = row * width; at < std::min(indices.size(), (row + 1) * width); ++at) {
      for (int k = 0; k < layout.bits; ++k) {
        stream.push_back((indices[at] >> (layout.lsbFirst ? k : layout.bits - 1 - k)) & 1);
      }
    }
    while (stream.size() % 8 != 0) stream.push_back(0);
    const std::size_t from = packed.size();
    for (std::size_t at = 0; at < stream.size(); at += 8) {
      int byte = 0;
      for (std::size_t k = 0; k < 8; ++k) byte |= stream[at + k] << (layout.lsbFirst ? k : 7 - k);
      packed.push_back(static_cast<std::uint8_t>(byte));
    }
    padRow(packed, from, layout.rowAlign);
  }
  return packed;
}

// Pages of 8 rows, a byte a column, row r of the page in bit r; pixels past
// the indices are 0.
Bytes pagedOneBitAtATime(const Bytes& indices, const Layout& layout, std::size_t width) {
  const std::size_t rows = (indices.size() + width - 1) / width;
  Bytes paged;
  for (std::size_t page = 0; page * 8 < rows; ++page) {
    const std::size_t from = paged.size();
    for (std::size_t x = 0; x < width; ++x) {
      int byte = 0;
      for (std::size_t r = 0; r < 8; ++r) {
        const std::size_t at = (page * 8 + r) * width + x;
        if (at < indices.size()) byte |= (indices[at] & 1) << r;
      }
      paged.push_back(static_cast<std::uint8_t>(byte));
    }
    padRow(paged, from, layout.rowAlign);
  }
  return paged;
}

Bytes laidOut(const Bytes& indices, const Layout& layout, std::size_t width) {
  return layout.pages ? pagedOneBitAtATime(indices, layout, width) : packedOneBitAtATime(indices, layout, width);
}

// The first index of `bits` bits or more, as "the pixel (x, y) has the index i,".
std::optional<std::string> firstTooWide(const Bytes& indices, int bits, std::size_t width) {
  if (bits == 8) return std::nullopt;
  for (std::size_t at = 0; at < indices.size(); ++at) {
    if (indices[at] >> bits != 0) {
      return "the pixel (" + std::to_string(at % width) + ", " + std::to_string(at / width) + ") has the index " +
             std::to_string(indices[at]) + ",";
    }
  }
  return std::nullopt;
}

// Takes what reaches it.
class Collected final : public ombrett::IndexSink {
 public:
  explicit Collected(Bytes& into) : into_(into) {}
  void write(std::span<const std::uint8_t> bytes) override { into_.insert(into_.end(), bytes.begin(), bytes.end()); }
  void finish() override { finished_ = true; }
  bool finished() const { return finished_; }

 private:
  Bytes& into_;
  bool finished_ = false;
};

// The packing alone: the indices in pieces of any size, a row of any width,
// in either bit order or in pages, rows padded to 1 to 8 bytes.
void packInPieces(Settings& settings, Layout layout, bool fitting) {
  const std::size_t width = 1 + settings.word() % 300;
  std::mt19937 random(settings.byte());
  Bytes indices = settings.rest();
  if (layout.pages) layout.bits = 1;
  const int bits = layout.bits;
  if (fitting) {
    for (std::uint8_t& index : indices) index = static_cast<std::uint8_t>(index & ((1 << bits) - 1));
  }
  Bytes packed;
  auto collected = std::make_unique<Collected>(packed);
  const Collected& sink = *collected;
  ombrett::IndexLayout given;
  given.bits = bits;
  given.bitOrder = layout.lsbFirst ? ombrett::BitOrder::LSB : ombrett::BitOrder::MSB;
  given.rowAlign = static_cast<int>(layout.rowAlign);
  std::unique_ptr<ombrett::IndexSink> laying;
  if (layout.pages) {
    laying =
        std::make_unique<ombrett::PageSink>(std::move(collected), given, static_cast<std::uint32_t>(width), "'out'");
  } else {
    laying =
        std::make_unique<ombrett::PackingSink>(std::move(collected), given, static_cast<std::uint32_t>(width), "'out'");
  }
  ombrett::IndexSink& packing = *laying;
  const std::optional<std::string> tooWide = firstTooWide(indices, bits, width);
  try {
    for (std::size_t at = 0; at < indices.size();) {
      const std::size_t piece = std::min<std::size_t>(random() % 40, indices.size() - at);
      packing.write(std::span(indices).subspan(at, piece));
      at += piece;
    }
    packing.finish();
  } catch (const ombrett::Error& error) {
    expect(tooWide && std::string(error.what()).find(*tooWide) != std::string::npos,
           std::string("the packing failed: ") + error.what());
    return;
  }
  expect(!tooWide, "the packing took " + tooWide.value_or(""));
  expect(sink.finished(), "the packing did not finish its sink");
  expect(packed == laidOut(indices, layout, width), "the packing differs from one bit at a time");
}

struct Colour {
  int r, g, b;
};

// The lowest entry at the least squared distance in RGB.
std::uint8_t nearestEntry(const std::vector<Colour>& palette, const std::uint8_t* pixel) {
  int best = 0, bestDistance = 1 << 30;
  for (std::size_t entry = 0; entry < palette.size(); ++entry) {
    const int dr = pixel[0] - palette[entry].r, dg = pixel[1] - palette[entry].g, db = pixel[2] - palette[entry].b;
    const int distance = dr * dr + dg * dg + db * db;
    if (distance < bestDistance) {
      best = static_cast<int>(entry);
      bestDistance = distance;
    }
  }
  return static_cast<std::uint8_t>(best);
}

// The C name a file name gives, as the manual tells it: the last part
// without its extension, each run of bytes other than letters and digits
// one _, none at either end.
std::string plainName(const std::string& file) {
  std::string stem = file.substr(file.find_last_of('/') + 1);
  if (const std::size_t dot = stem.find_last_of('.'); dot != std::string::npos && dot > 0) stem.erase(dot);
  std::string name;
  for (const char c : stem) {
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alphanumeric) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  if (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

// A name every C and C++ compiler takes for data: a letter first, letters,
// digits and single _ inside, none at the end.
bool freeShape(const std::string& name) {
  if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  if (name.back() == '_' || name.find("__") != std::string::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string hex(unsigned value, int digits) {
  std::string text = "0x";
  for (int digit = digits - 1; digit >= 0; --digit) text += "0123456789abcdef"[(value >> (4 * digit)) & 15];
  return text;
}

// The C source as the manual describes it, line by line.
std::string cSource(const std::string& name, const std::vector<Colour>& palette, ombrett::CPalette form,
                    std::size_t width, std::size_t height, const Layout& layout, const Bytes& packed) {
  const int bits = layout.bits;
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::size_t rowBytes = (width * static_cast<std::size_t>(bits) + 7) / 8;
  rowBytes = (rowBytes + layout.rowAlign - 1) / layout.rowAlign * layout.rowAlign;
  std::string text = "/* " + std::to_string(width) + " x " + std::to_string(height) + " pixels, " +
                     std::to_string(bits) + (bits == 1 ? " bit" : " bits") + " an index";
  if (layout.lsbFirst && bits < 8) text += ", the leftmost pixel in the least significant bits";
  if (layout.rowAlign != 1) text += ", each row padded to " + std::to_string(layout.rowAlign) + " bytes";
  text += ", made by ombrett */\n";
  text += "#ifndef " + upper + "_H\n#define " + upper + "_H\n\n#include <stdint.h>\n\n";
  text += "#define " + name + "_WIDTH " + std::to_string(width) + "\n";
  text += "#define " + name + "_HEIGHT " + std::to_string(height) + "\n";
  text += "#define " + name + "_BITS " + std::to_string(bits) + "\n";
  text += "#define " + name + "_ROW_BYTES " + std::to_string(rowBytes) + "\n";
  const std::size_t entries = std::min(palette.size(), std::size_t{1} << bits);
  text += "#define " + name + "_PALETTE_SIZE " + std::to_string(entries) + "\n";
  text += "#define " + name + "_BYTES " + std::to_string(rowBytes * height) + "\n\n";
  text += "/* Defined before this, e.g. as __attribute__((aligned(4))) or PROGMEM, it places the arrays. */\n";
  text += "#ifndef " + name + "_ALIGN\n#define " + name + "_ALIGN\n#endif\n\n";
  const std::string align = " " + name + "_ALIGN = {\n";
  if (form == ombrett::CPalette::RGB888) {
    text += "static const uint8_t " + name + "_palette[][3]" + align;
    for (std::size_t entry = 0; entry < entries; ++entry) {
      const Colour& c = palette[entry];
      text += (entry % 4 == 0 ? "    {" : " {") + hex(c.r, 2) + ", " + hex(c.g, 2) + ", " + hex(c.b, 2) + "},";
      if (entry % 4 == 3 || entry + 1 == entries) text += "\n";
    }
    text += "};\n\n";
  } else if (form == ombrett::CPalette::RGB565) {
    text += "static const uint16_t " + name + "_palette[]" + align;
    // Each component rounded to the nearest of its 5 or 6 bits.
    const auto to = [](int value, int most) { return (value * most + 127) / 255; };
    for (std::size_t entry = 0; entry < entries; ++entry) {
      const Colour& c = palette[entry];
      const auto value = static_cast<unsigned>(to(c.r, 31) * 2048 + to(c.g, 63) * 32 + to(c.b, 31));
      text += (entry % 8 == 0 ? "    " : " ") + hex(value, 4) + ",";
      if (entry % 8 == 7 || entry + 1 == entries) text += "\n";
    }
    text += "};\n\n";
  }
  text += "static const uint8_t " + name + "[]" + align;
  for (std::size_t at = 0; at < packed.size(); ++at) {
    text += (at % 16 == 0 ? "    " : " ") + hex(packed[at], 2) + ",";
    if (at % 16 == 15 || at + 1 == packed.size()) text += "\n";
  }
  return text + "};\n\n#endif\n";
}

constexpr const char* GIVEN_NAMES[] = {"sprite", "Tile_1", "final", "image_int", "x"};

struct Run {
  ombrett::ConversionRequest request;
  std::vector<Colour> palette;
  Bytes input;
};

// What the model says of a run: an error (a piece of its message), or the output's bytes.
struct Expected {
  std::optional<std::string> error;
  std::string output;
};

Expected model(const Run& run, const Layout& layout) {
  const ombrett::ConversionRequest& request = run.request;
  const int bits = layout.bits;
  const bool cSourceOut = request.output->name.ends_with(".h");
  const std::size_t pixels = (run.input.size() + 2) / 3;
  // Raw bytes that begin as a picture of a kind not read (an ICO's four
  // bytes, say) are refused as that picture.
  const std::span<const std::uint8_t> start(run.input.data(), std::min(run.input.size(), ombrett::SIGNATURE_BYTES));
  if (ombrett::unreadPictureKind(start)) return {"convert it to PNG first", ""};
  if (request.width && static_cast<std::size_t>(*request.width) > pixels) return {"is more than the picture's", ""};
  const bool asTheyCome = bits == 8 && layout.rowAlign == 1;
  if (!request.width && (cSourceOut || !asTheyCome)) return {"it needs the picture's width (--width)", ""};
  if (cSourceOut && (pixels == 0 || pixels % static_cast<std::size_t>(*request.width) != 0)) {
    return {"does not divide the picture's", ""};
  }
  // A last one or two bytes are completed with blanks to a pixel.
  Bytes padded = run.input;
  padded.resize(pixels * 3, 32);
  Bytes indices;
  bool exact = true;
  for (std::size_t at = 0; at < pixels; ++at) {
    indices.push_back(nearestEntry(run.palette, &padded[3 * at]));
    const Colour& c = run.palette[indices.back()];
    exact = exact && c.r == padded[3 * at] && c.g == padded[3 * at + 1] && c.b == padded[3 * at + 2];
  }
  const std::size_t width = request.width ? static_cast<std::size_t>(*request.width) : 1;
  if (const std::optional<std::string> tooWide = firstTooWide(indices, bits, width)) return {tooWide, ""};
  if (request.strict && !exact) return {"exactly", ""};
  const Bytes packed = asTheyCome ? indices : packedOneBitAtATime(indices, layout, width);
  if (!cSourceOut) return {std::nullopt, std::string(packed.begin(), packed.end())};
  return {std::nullopt,
          cSource(request.layout.cName, run.palette, request.layout.cPalette, width, pixels / width, layout, packed)};
}

// The C name the output's file name gives, checked: free, and the plain
// name, or image_ before it where the plain one would be refused.
std::string nameFromFile(const std::string& file) {
  const std::string plain = plainName(file);
  const std::string name = ombrett::cIdentifierOf(file);
  expect(freeShape(name) && !ombrett::cNameProblem(name), "'" + file + "' gives the C name '" + name + "'");
  expect(name == plain || name == (plain.empty() ? "image" : "image_" + plain),
         "'" + file + "' gives the C name '" + name + "', not from '" + plain + "'");
  // image_ goes before a name only where that name would be refused.
  if (name != plain) expect(plain.empty() || ombrett::cNameProblem(plain), "'" + plain + "' was free");
  return name;
}

void convert(Settings& settings, int bits, std::uint8_t how, std::uint8_t more) {
  Run run;
  ombrett::ConversionRequest& request = run.request;
  const bool cSourceOut = how & 4;
  request.strict = how & 8;
  request.match = ombrett::MatchKind::RGB;
  request.layout.bits = bits;
  // Now and then the leftmost pixel in the low bits, rows padded to 3 bytes.
  const Layout layout{bits, (how & 0x80) != 0, false, how & 0x80 ? 3u : 1u};
  request.layout.bitOrder = layout.lsbFirst ? ombrett::BitOrder::LSB : ombrett::BitOrder::MSB;
  request.layout.rowAlign = static_cast<int>(layout.rowAlign);
  request.layout.cPalette =
      std::array{ombrett::CPalette::RGB888, ombrett::CPalette::RGB565, ombrett::CPalette::NONE}[(how >> 4) % 3];
  if (const unsigned width = settings.word(); width != 0) request.width = static_cast<int>(1 + (width - 1) % 400);
  // Mostly palettes of 1 to 16 entries, which every width of index takes;
  // now and then one of nearly 256, whose cells cost a run far more.
  const std::uint8_t entryByte = settings.byte();
  const std::size_t entries = 1 + (entryByte < 0xc0 ? entryByte % 16 : entryByte);
  std::mt19937 random(settings.byte());
  const std::uint8_t threads = settings.byte();
  const std::uint8_t fromBytes = settings.byte();
  request.tuning =
      ombrett::Tuning{1 + threads % 4, std::int64_t{fromBytes} * 16, 1 + static_cast<std::size_t>((threads >> 2) & 3)};
  const Bytes stem = settings.take(settings.byte() % 16);
  const std::string file = std::string(stem.begin(), stem.end()) + ".h";
  request.input = ombrett::Endpoint{"in.rgb"};
  request.output = ombrett::Endpoint{cSourceOut ? file : "out.idx"};
  request.paletteName = "palette.hex";
  request.paletteNamed = true;
  if (how & 0x40) request.layout.cName = GIVEN_NAMES[more % std::size(GIVEN_NAMES)];

  // A palette of few colours, near each other or anywhere, duplicates allowed.
  std::string hexLines;
  const int spread = more & 0x10 ? 256 : 8;
  for (std::size_t entry = 0; entry < entries; ++entry) {
    const Colour c{static_cast<int>(random() % spread), static_cast<int>(random() % spread),
                   static_cast<int>(random() % spread)};
    run.palette.push_back(c);
    hexLines += hex(static_cast<unsigned>(c.r << 16 | c.g << 8 | c.b), 6).substr(2) + "\n";
  }
  // The pixels: the input's bytes as they are, or each byte an entry's
  // colour, now and then (a byte from 0xf0) a colour of no entry.
  const Bytes rest = settings.rest();
  if (more & 0x20) {
    run.input = rest;
  } else {
    for (const std::uint8_t choice : rest) {
      const Colour& c = run.palette[choice % entries];
      const bool stray = choice >= 0xf0 && (more & 0x40);
      run.input.insert(run.input.end(), {static_cast<std::uint8_t>(stray ? choice : c.r),
                                         static_cast<std::uint8_t>(c.g), static_cast<std::uint8_t>(c.b)});
    }
  }

  ombrett::MemoryServices services;
  services.files["in.rgb"] = run.input;
  services.files["palette.hex"] = Bytes(hexLines.begin(), hexLines.end());
  if (cSourceOut && request.layout.cName.empty()) request.layout.cName = nameFromFile(file);
  Expected expected = model(run, layout);
  // The name the conversion derives itself, which must be the one above.
  if (cSourceOut && !(how & 0x40)) request.layout.cName.clear();
  try {
    ombrett::runOnConsole(services.all(), request);
  } catch (const ombrett::Error& error) {
    expect(expected.error && std::string(error.what()).find(*expected.error) != std::string::npos,
           "failed with \"" + std::string(error.what()) + "\" where the model says " +
               expected.error.value_or("it converts"));
    return;
  }
  expect(!expected.error, "converted where the model says: " + expected.error.value_or(""));
  const Bytes& written = services.files.at(request.output->name);
  expect(std::string(written.begin(), written.end()) == expected.output,
         "the output differs from the model's:\n" + std::string(written.begin(), written.end()) + "\nnot\n" +
             expected.output);
}

}  // namespace

// What is freed is kept from reuse for a while, to catch a late use, but
// not so much of it that the memory held counts for more than the run's.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Settings settings(data, size);
  const std::uint8_t how = settings.byte();
  const std::uint8_t more = settings.byte();
  const int bits = std::array{1, 2, 4, 8}[how & 3];
  if (more & 0x80) {
    // The bits of `how` past the width: the bit order, pages, the alignment.
    packInPieces(settings, Layout{bits, (how & 4) != 0, (how & 8) != 0, 1u + (how >> 4) % 8u}, more & 0x40);
  } else {
    convert(settings, bits, how, more);
  }
  return 0;
}
