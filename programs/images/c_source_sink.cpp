/*
 * Spells a picture's stored index bytes, and its palette where one is asked for, as C arrays with
 * macros for their sizes. The constructor composes all that stands before the indices; write()
 * appends each byte in hex and sends the text on in large pieces; finish() closes the array and
 * sends the rest. With a separate header, that header is written whole in the constructor and the
 * source only includes it. The byte count is fixed at the start from the layout, and both write()
 * and finish() hold the input to it. The free functions choose and check the C names and the
 * header's name.
 */
#include "c_source_sink.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <vector>

#include "errors.h"

namespace ombrett {
namespace {

// Text gathers to at least this many characters before it is written, so that short calls of
// write() don't each cost a write to the file.
constexpr std::size_t SEND_BYTES = 64 << 10;
constexpr const char* HEX = "0123456789abcdef";

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

// Goes from the highest digit down, so leading zeros are kept: 10 in 2 digits gives 0x0a. Bits
// above the asked digits are dropped.
void appendHex(std::string& text, unsigned value, int digits) {
  text += "0x";
  for (int digit = digits - 1; digit >= 0; --digit) text += HEX[(value >> (4 * digit)) & 15];
}

// A component of 8 bits rounded to the nearest value of `bits`.
unsigned scaled(std::uint8_t value, unsigned bits) {
  const unsigned most = (1u << bits) - 1;
  // Adding 127, half of 255, rounds to the nearest: 128 in 5 bits is (128 * 31 + 127) / 255 = 16.
  // 0 stays 0 and 255 gives the largest value.
  return (value * most + 127) / 255;
}

// Whether an entry is the palette's transparent one, for argb8888's alpha.
enum class EntryAlpha { OPAQUE, TRANSPARENT };

// A palette without a transparent entry holds an empty optional, which equals no entry number, so
// all its entries are opaque.
EntryAlpha alphaOf(const Palette& palette, int entry) {
  return palette.transparent == entry ? EntryAlpha::TRANSPARENT : EntryAlpha::OPAQUE;
}

// An entry as the form's value: a 16- or 32-bit one, or the RGB565 value
// that rgb565le and rgb565be spell in bytes; argb8888's alpha is 0 for the
// transparent entry.
std::uint32_t packedEntry(CPalette form, const std::uint8_t* rgb, EntryAlpha alpha) {
  const std::uint8_t r = rgb[0], g = rgb[1], b = rgb[2];
  switch (form) {
    case CPalette::BGR565:
      return scaled(b, 5) << 11 | scaled(g, 6) << 5 | scaled(r, 5);
    case CPalette::RGB555:
      return scaled(r, 5) << 10 | scaled(g, 5) << 5 | scaled(b, 5);
    case CPalette::BGR555:
      return scaled(b, 5) << 10 | scaled(g, 5) << 5 | scaled(r, 5);
    case CPalette::ARGB8888:
      return std::uint32_t{alpha == EntryAlpha::TRANSPARENT ? 0u : 0xffu} << 24 | std::uint32_t{r} << 16 |
             std::uint32_t{g} << 8 | b;
    case CPalette::RGB332:
      return scaled(r, 3) << 5 | scaled(g, 3) << 2 | scaled(b, 2);
    case CPalette::RGB444:
      return scaled(r, 4) << 8 | scaled(g, 4) << 4 | scaled(b, 4);
    default:
      // The RGB565 order, shared by the plain form and the two spelt in bytes: pure red gives 31
      // << 11 = 0xf800. RGB888 has no packed value and must not come here; entryBytes returns
      // before it would.
      return scaled(r, 5) << 11 | scaled(g, 6) << 5 | scaled(b, 5);
  }
}

// How a form stands in C: an array of values, or of entries of bytes.
struct PaletteShape {
  const char* type;
  int bytes;   // an entry's in braces; 0 for a value
  int digits;  // of a value in hex
  int perLine;
};

// The one place that decides between values and bytes: where `bytes` is 0 the callers take
// packedEntry, otherwise entryBytes. A new form of another width than 16 bits needs its own case
// here, as the default is a 16-bit value.
PaletteShape shapeOf(CPalette form) {
  switch (form) {
    case CPalette::RGB888:
      return {"uint8_t", 3, 2, 4};
    case CPalette::RGB565LE:
    case CPalette::RGB565BE:
      return {"uint8_t", 2, 2, 4};
    case CPalette::ARGB8888:
      return {"uint32_t", 0, 8, 6};
    case CPalette::RGB332:
      return {"uint8_t", 0, 2, 16};
    default:
      return {"uint16_t", 0, 4, 8};
  }
}

// An entry's bytes as the form spells them.
std::array<unsigned, 3> entryBytes(CPalette form, const std::uint8_t* rgb) {
  if (form == CPalette::RGB888) return {rgb[0], rgb[1], rgb[2]};
  const std::uint32_t value = packedEntry(form, rgb, EntryAlpha::OPAQUE);
  const unsigned high = value >> 8, low = value & 0xff;
  // The array has three places for every form, and callers read only the first shape.bytes of
  // them. For 0xf800 the little-endian form gives 00 f8, the big-endian one f8 00.
  return form == CPalette::RGB565LE ? std::array{low, high, 0u} : std::array{high, low, 0u};
}

}  // namespace

// Takes every entry of the palette, not cut to an index's bits as paletteText does. Values go out
// least significant byte first, whatever the machine: opaque red in ARGB8888, 0xffff0000, becomes
// 00 00 ff ff.
std::vector<std::uint8_t> paletteInForm(const Palette& palette, CPalette form) {
  const PaletteShape shape = shapeOf(form);
  // Two hex digits make a byte, so 8 digits are 4 bytes and 2 are 1.
  const int valueBytes = shape.digits / 2;
  std::vector<std::uint8_t> bytes;
  for (int entry = 0; entry < palette.entries; ++entry) {
    const std::uint8_t* rgb = palette.colours.data() + std::size_t{3} * entry;
    if (shape.bytes != 0) {
      const std::array<unsigned, 3> spelt = entryBytes(form, rgb);
      bytes.insert(bytes.end(), spelt.begin(), spelt.begin() + shape.bytes);
      continue;
    }
    const std::uint32_t value = packedEntry(form, rgb, alphaOf(palette, entry));
    for (int at = 0; at < valueBytes; ++at) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * at)));
  }
  return bytes;
}

namespace {

// The palette's declaration, as `storage` (static or extern) gives it.
std::string paletteDeclaration(const IndexLayout& layout, const std::string& storage) {
  // Stops short of the initialiser or semicolon, so that the header's extern declaration and the
  // definition are built from the same text and cannot differ in type.
  const PaletteShape shape = shapeOf(layout.cPalette);
  std::string text = storage + "const " + shape.type + " " + layout.cName + "_palette[]";
  if (shape.bytes != 0) text += shape.bytes == 3 ? "[3]" : "[2]";
  return text + " " + layout.cName + "_ALIGN";
}

// Entries that no index of these bits can name are left out: 200 entries at 4 bits give 16. The
// array and NAME_PALETTE_SIZE both take their count from here.
int paletteEntries(const Palette& palette, const IndexLayout& layout) {
  return std::min(palette.entries, 1 << layout.bits);
}

std::string paletteText(const Palette& palette, const IndexLayout& layout, const std::string& storage) {
  if (layout.cPalette == CPalette::NONE) return "";
  const PaletteShape shape = shapeOf(layout.cPalette);
  const int entries = paletteEntries(palette, layout);
  std::string text = paletteDeclaration(layout, storage) + " = {\n";
  for (int entry = 0; entry < entries; ++entry) {
    const std::uint8_t* rgb = palette.colours.data() + std::ptrdiff_t{3} * entry;
    text += entry % shape.perLine == 0 ? "    " : " ";
    if (shape.bytes == 0) {
      appendHex(text, packedEntry(layout.cPalette, rgb, alphaOf(palette, entry)), shape.digits);
      text += ',';
    } else {
      const std::array<unsigned, 3> bytes = entryBytes(layout.cPalette, rgb);
      text += '{';
      for (int k = 0; k < shape.bytes; ++k) {
        appendHex(text, bytes[static_cast<std::size_t>(k)], 2);
        text += k + 1 < shape.bytes ? ", " : "},";
      }
    }
    // Ends the line when it is full, and after the last entry even when it is not: 10 entries at 8
    // a line make lines of 8 and 2.
    if (entry % shape.perLine == shape.perLine - 1 || entry + 1 == entries) text += '\n';
  }
  return text + "};\n\n";
}

// The transparent entry, where the bits can name it.
std::string transparentText(const Palette& palette, const IndexLayout& layout, const std::string& name) {
  if (!palette.transparent || *palette.transparent >= 1 << layout.bits) return "";
  return "#define " + name + "_TRANSPARENT " + std::to_string(*palette.transparent) + "\n";
}

// The test for an empty name comes first, since front() needs a character. isLetter counts _ as a
// letter.
bool isCIdentifier(std::string_view name) {
  return !name.empty() && isLetter(name.front()) &&
         std::all_of(name.begin(), name.end(), [](char c) { return isLetter(c) || isDigit(c); });
}

// True where `words`, blank-separated with a blank at either end, holds `name`.
bool isWordOf(std::string_view words, const std::string& name) {
  // The blanks around the name make it match whole words only: "cons" is not found, though "const"
  // is in the list.
  return words.find(" " + name + " ") != std::string_view::npos;
}

// The keywords of C23 (GNU C's asm among them) and of C++20, with C++'s
// alternative tokens, between blanks.
constexpr std::string_view KEYWORDS =
    " _Alignas _Alignof _Atomic _BitInt _Bool _Complex _Decimal128 _Decimal32 _Decimal64 _Generic "
    "_Imaginary _Noreturn _Static_assert _Thread_local alignas alignof and and_eq asm auto bitand bitor "
    "bool break case catch char char16_t char32_t char8_t class co_await co_return co_yield compl "
    "concept const const_cast consteval constexpr constinit continue decltype default delete do double "
    "dynamic_cast else enum explicit export extern false float for friend goto if inline int long "
    "mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected public "
    "register reinterpret_cast requires restrict return short signed sizeof static static_assert "
    "static_cast struct switch template this thread_local throw true try typedef typeid typename typeof "
    "typeof_unqual union unsigned using virtual void volatile wchar_t while xor xor_eq ";

// The macros GCC and Clang predefine in their default (GNU) modes, apart
// from those kept for the compiler.
constexpr std::string_view PREDEFINED = " unix linux i386 ";

// The names <stdint.h> gives a program, in C23 and C++ alike: the integer
// types and the macros of their limits, widths and constants (a few more
// of that pattern, such as UINT8_MIN, than it defines).
bool isStdintName(std::string_view name) {
  // Built at the first call and kept for the later ones. The transparent comparison, std::less<>,
  // lets a string_view be looked up without making a string of it.
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> all;
    std::vector<std::string> stems = {"intptr", "intmax"};
    for (const char* kind : {"", "_least", "_fast"}) {
      for (const char* bits : {"8", "16", "32", "64"}) stems.push_back(std::string("int") + kind + bits);
    }
    for (const std::string& stem : stems) {
      // The stem int_least8 gives int_least8_t, uint_least8_t, and in capitals INT_LEAST8_MIN,
      // UINT_LEAST8_MIN and so on.
      for (const std::string& type : {stem, "u" + stem}) {
        all.insert(type + "_t");
        for (const char* macro : {"_MIN", "_MAX", "_WIDTH", "_C"}) all.insert(upper(type) + macro);
      }
    }
    for (const char* other : {"PTRDIFF", "SIG_ATOMIC", "SIZE", "WCHAR", "WINT"}) {
      for (const char* macro : {"_MIN", "_MAX", "_WIDTH"}) all.insert(std::string(other) + macro);
    }
    return all;
  }();
  return names.contains(name);
}

// The names the C source defines besides `name` itself.
std::array<std::string, 10> namesBeside(const std::string& name) {
  // Keep this in step with the macros, the palette's name and the guard written below:
  // cNameProblem looks for clashes only among the names listed here.
  return {name + "_palette",      name + "_WIDTH", name + "_HEIGHT", name + "_BITS",        name + "_ROW_BYTES",
          name + "_PALETTE_SIZE", name + "_BYTES", name + "_ALIGN",  name + "_TRANSPARENT", upper(name) + "_H"};
}

}  // namespace

// Gives the rest of a sentence that begins with the name, or nothing where the name will do. The
// identifier test has to stay first: it turns away an empty name, on which front() and back()
// below would be undefined.
std::optional<std::string> cNameProblem(const std::string& name) {
  if (!isCIdentifier(name)) return "is not letters, digits and _, not a digit first";
  if (isWordOf(KEYWORDS, name)) return "is a keyword of C or C++";
  // C keeps names with a leading _ for the compiler, C++ those holding __
  // anywhere: a name ending in _ makes NAME__WIDTH and the others.
  if (name.front() == '_') return "begins with _, as the names kept for the compiler do";
  if (name.find("__") != std::string::npos) return "holds __, as the names C++ keeps for the compiler do";
  if (name.back() == '_') return "ends in _, so that " + name + "_WIDTH and the others would hold __";
  if (name == "main") return "is the name of a C program's main function";
  if (name == "std") return "is the namespace of the C++ standard library";
  if (isWordOf(PREDEFINED, name)) return "is a macro that the C compilers predefine";
  if (isStdintName(name)) return "is a name of <stdint.h>, which the C source includes";
  // A name can be free itself and still clash through a suffix: INT8 is not in <stdint.h>, but
  // INT8_WIDTH is.
  for (const std::string& beside : namesBeside(name)) {
    if (isStdintName(beside)) return "gives " + beside + ", a name of <stdint.h>, which the C source includes";
  }
  return std::nullopt;
}

// Drops the directories and the extension, then turns each run of other characters into one _,
// with none at either end: "art/my-tile (2).h" gives my_tile_2.
std::string cIdentifierOf(const std::string& fileName) {
  std::string stem = fileName.substr(fileName.find_last_of('/') + 1);
  // A dot at the very start is no extension, so a name such as ".h" keeps its letters and gives h.
  if (const std::size_t dot = stem.find_last_of('.'); dot != std::string::npos && dot > 0) stem.erase(dot);
  std::string name;
  for (const char c : stem) {
    if (isDigit(c) || (isLetter(c) && c != '_')) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  if (!name.empty() && name.back() == '_') name.pop_back();
  if (!cNameProblem(name)) return name;
  // The prefix cures what is left: a digit first (2x gives image_2x) or a keyword (int gives
  // image_int). A stem with no letter or digit leaves nothing, hence plain "image".
  return name.empty() ? "image" : "image_" + name;
}

std::optional<std::string> headerBeside(const std::string& output) {
  const std::size_t dot = output.find_last_of('.');
  // A slash after the last dot means that the dot belongs to a directory, as in "a.c/out", which
  // has no extension.
  if (dot == std::string::npos || output.find('/', dot) != std::string::npos) return std::nullopt;
  const std::string extension = output.substr(dot);
  if (extension != ".c" && extension != ".C") return std::nullopt;
  return output.substr(0, dot) + (extension == ".c" ? ".h" : ".H");
}

std::optional<std::string> includeProblem(const std::string& name) {
  for (const char c : name) {
    if (c == '"' || c == '\\') return std::string("holds ") + c + ", which an #include \"...\" cannot name";
    // Compared as unsigned, since where char is signed the bytes of UTF-8 names above 0x7f would
    // be negative and pass for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "holds a control character";
  }
  return std::nullopt;
}

namespace {

// The first line: what the indices are and how they stand.
std::string headline(const IndexLayout& layout, std::uint32_t width, std::uint32_t height) {
  std::string text = "/* " + std::to_string(width) + " x " + std::to_string(height) + " pixels, " +
                     std::to_string(layout.bits) + (layout.bits == 1 ? " bit" : " bits") + " an index";
  if (layout.arrangement == Arrangement::PAGES) {
    text += ", in pages of 8 rows (a byte a column, the top row in bit 0)";
  } else if (layout.bitOrder == BitOrder::LSB && layout.bits < 8) {
    // At 8 bits an index fills its byte, so the bit order makes no difference and is not told.
    text += ", the leftmost pixel in the least significant bits";
  }
  if (layout.rowAlign != 1) {
    text += std::string(", each ") + (layout.arrangement == Arrangement::PAGES ? "page" : "row") + " padded to " +
            std::to_string(layout.rowAlign) + " bytes";
  }
  return text + ", made by ombrett */\n";
}

// The macros, and NAME_ALIGN for the user to define.
std::string macros(const Palette& palette, const IndexLayout& layout, std::uint32_t width, std::uint32_t height) {
  const std::string& name = layout.cName;
  const std::size_t rowBytes = storedRowBytes(layout, width);
  const auto define = [&name](const char* macro, std::uint64_t value) {
    return "#define " + name + macro + " " + std::to_string(value) + "\n";
  };
  // NAME_BYTES is the same product, row bytes by stored rows, that the constructor takes as the
  // bytes to expect, so the macro and the array's length agree.
  return "#include <stdint.h>\n\n" + define("_WIDTH", width) + define("_HEIGHT", height) +
         define("_BITS", static_cast<std::uint64_t>(layout.bits)) + define("_ROW_BYTES", rowBytes) +
         define("_PALETTE_SIZE", static_cast<std::uint64_t>(paletteEntries(palette, layout))) +
         define("_BYTES", rowBytes * storedRows(layout, height)) + transparentText(palette, layout, name) +
         "\n/* Defined before this, e.g. as __attribute__((aligned(4))) or PROGMEM, it places the arrays. "
         "*/\n#ifndef " +
         name + "_ALIGN\n#define " + name + "_ALIGN\n#endif\n\n";
}

std::string indicesDeclaration(const IndexLayout& layout, const std::string& storage) {
  return storage + "const uint8_t " + layout.cName + "[] " + layout.cName + "_ALIGN";
}

// The header of a .c: the macros, and the arrays that the .c defines.
std::string declarations(const Palette& palette, const IndexLayout& layout, std::uint32_t width, std::uint32_t height) {
  const std::string guard = upper(layout.cName) + "_H";
  // The declarations stand in extern "C" so that C++ code including the header links to the arrays
  // under the names that a C compiler gives them.
  std::string text = headline(layout, width, height) + "#ifndef " + guard + "\n#define " + guard + "\n\n" +
                     macros(palette, layout, width, height) + "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n";
  if (layout.cPalette != CPalette::NONE) text += paletteDeclaration(layout, "extern ") + ";\n";
  return text + indicesDeclaration(layout, "extern ") + ";\n\n#ifdef __cplusplus\n}\n#endif\n\n#endif\n";
}

}  // namespace

CSourceSink::CSourceSink(Files& files, Channel channel, const Palette& palette, const IndexLayout& layout,
                         std::uint32_t width, std::uint32_t height, std::string shown,
                         const std::optional<CHeader>& header)
    : files_(files),
      channel_(channel),
      shown_(std::move(shown)),
      expected_(std::uint64_t{storedRowBytes(layout, width)} * storedRows(layout, height)) {
  // The header is complete before any index arrives, as it depends only on the palette, layout and
  // size. The source includes it ahead of its arrays, because their declarations use NAME_ALIGN,
  // which it defines.
  if (header) {
    const std::string text = declarations(palette, layout, width, height);
    files_.write(header->channel, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    text_ = headline(layout, width, height) + "#include \"" + header->name + "\"\n\n" +
            paletteText(palette, layout, "") + indicesDeclaration(layout, "") + " = {\n";
    // This source opens no #ifndef, so finish() must not write an #endif.
    guarded_ = false;
    return;
  }
  const std::string guard = upper(layout.cName) + "_H";
  // Here the arrays are static, so that several sources of one program can include the file
  // without defining the same symbol twice.
  text_ = headline(layout, width, height) + "#ifndef " + guard + "\n#define " + guard + "\n\n" +
          macros(palette, layout, width, height) + paletteText(palette, layout, "static ") +
          indicesDeclaration(layout, "static ") + " = {\n";
}

void CSourceSink::write(std::span<const std::uint8_t> bytes) {
  // Tested before any byte is added, so a call that would go past the end adds nothing to the
  // text.
  if (written_ + bytes.size() > expected_) {
    throw Error("cannot write output " + shown_ + ": the input gives more than the " + std::to_string(expected_) +
                " bytes of indices that the picture was begun with");
  }
  for (const std::uint8_t byte : bytes) {
    // The place in the line follows from the running count, not from the call, so the text is the
    // same however the bytes are divided among calls. With 20 bytes expected, the 17th begins a
    // second line and the 20th ends it. C allows the comma after the last value.
    text_ += written_ % 16 == 0 ? "    " : " ";
    appendHex(text_, byte, 2);
    text_ += ++written_ % 16 == 0 || written_ == expected_ ? ",\n" : ",";
  }
  send(Text::FULL_BLOCKS);
}

// FULL_BLOCKS leaves a short text waiting; ALL sends whatever there is. Either way the whole text
// goes, not a piece of exactly SEND_BYTES.
void CSourceSink::send(Text which) {
  if (which == Text::FULL_BLOCKS && text_.size() < SEND_BYTES) return;
  files_.write(channel_, {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()});
  text_.clear();
}

// A picture that came up short is refused before the array is closed. Without this call the last
// text, still below SEND_BYTES, would not be written.
void CSourceSink::finish() {
  if (written_ != expected_) {
    throw Error("cannot write output " + shown_ + ": the input ended after " + std::to_string(written_) + " of the " +
                std::to_string(expected_) + " bytes of indices that the picture was begun with");
  }
  text_ += guarded_ ? "};\n\n#endif\n" : "};\n";
  send(Text::ALL);
}

}  // namespace ombrett
