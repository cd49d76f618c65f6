#include "images/c_source_sink.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <vector>

#include "services/errors.h"

namespace ombrett {
namespace {

constexpr std::size_t SEND_BYTES = 64 << 10;
constexpr const char* HEX = "0123456789abcdef";

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

void appendHex(std::string& text, unsigned value, int digits) {
  text += "0x";
  for (int digit = digits - 1; digit >= 0; --digit) text += HEX[(value >> (4 * digit)) & 15];
}

std::string paletteText(const Palette& palette, const IndexLayout& layout, const std::string& name) {
  const int entries = std::min(palette.entries, 1 << layout.bits);
  std::string text;
  if (layout.cPalette == CPalette::NONE) return text;
  const bool rgb565 = layout.cPalette == CPalette::RGB565;
  text += rgb565 ? "static const uint16_t " + name + "_palette[] = {\n"
                 : "static const uint8_t " + name + "_palette[][3] = {\n";
  const int perLine = rgb565 ? 8 : 4;
  for (int entry = 0; entry < entries; ++entry) {
    const std::uint8_t* rgb = palette.colours.data() + std::ptrdiff_t{3} * entry;
    text += entry % perLine == 0 ? "    " : " ";
    if (rgb565) {
      appendHex(text, (rgb[0] >> 3u) << 11 | (rgb[1] >> 2u) << 5 | rgb[2] >> 3u, 4);
      text += ',';
    } else {
      text += '{';
      for (int k = 0; k < 3; ++k) {
        appendHex(text, rgb[k], 2);
        text += k < 2 ? ", " : "},";
      }
    }
    if (entry % perLine == perLine - 1 || entry + 1 == entries) text += '\n';
  }
  return text + "};\n\n";
}

// The transparent entry, where the bits can name it.
std::string transparentText(const Palette& palette, const IndexLayout& layout, const std::string& name) {
  if (!palette.transparent || *palette.transparent >= 1 << layout.bits) return "";
  return "#define " + name + "_TRANSPARENT " + std::to_string(*palette.transparent) + "\n";
}

bool isCIdentifier(std::string_view name) {
  return !name.empty() && isLetter(name.front()) &&
         std::all_of(name.begin(), name.end(), [](char c) { return isLetter(c) || isDigit(c); });
}

// True where `words`, blank-separated with a blank at either end, holds `name`.
bool isWordOf(std::string_view words, const std::string& name) {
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
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> all;
    std::vector<std::string> stems = {"intptr", "intmax"};
    for (const char* kind : {"", "_least", "_fast"}) {
      for (const char* bits : {"8", "16", "32", "64"}) stems.push_back(std::string("int") + kind + bits);
    }
    for (const std::string& stem : stems) {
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
std::array<std::string, 6> namesBeside(const std::string& name) {
  return {name + "_palette", name + "_WIDTH",     name + "_HEIGHT",
          name + "_BITS",    name + "_ROW_BYTES", upper(name) + "_H"};
}

}  // namespace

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
  for (const std::string& beside : namesBeside(name)) {
    if (isStdintName(beside)) return "gives " + beside + ", a name of <stdint.h>, which the C source includes";
  }
  return std::nullopt;
}

std::string cIdentifierOf(const std::string& fileName) {
  std::string stem = fileName.substr(fileName.find_last_of('/') + 1);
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
  return name.empty() ? "image" : "image_" + name;
}

CSourceSink::CSourceSink(Files& files, Channel channel, const Palette& palette, const IndexLayout& layout,
                         std::uint32_t width, std::uint32_t height, std::string shown)
    : files_(files),
      channel_(channel),
      shown_(std::move(shown)),
      expected_(std::uint64_t{packedRowBytes(width, layout.bits)} * height) {
  writeHeader(palette, layout, width, height);
}

void CSourceSink::writeHeader(const Palette& palette, const IndexLayout& layout, std::uint32_t width,
                              std::uint32_t height) {
  const std::string& name = layout.cName;
  const std::string guard = upper(name) + "_H";
  text_ = "/* " + std::to_string(width) + " x " + std::to_string(height) + " pixels, " + std::to_string(layout.bits) +
          (layout.bits == 1 ? " bit" : " bits") + " an index, made by ombrett */\n#ifndef " + guard + "\n#define " +
          guard + "\n\n#include <stdint.h>\n\n#define " + name + "_WIDTH " + std::to_string(width) + "\n#define " +
          name + "_HEIGHT " + std::to_string(height) + "\n#define " + name + "_BITS " + std::to_string(layout.bits) +
          "\n#define " + name + "_ROW_BYTES " + std::to_string(packedRowBytes(width, layout.bits)) + "\n" +
          transparentText(palette, layout, name) + "\n" + paletteText(palette, layout, name) + "static const uint8_t " +
          name + "[] = {\n";
}

void CSourceSink::write(std::span<const std::uint8_t> bytes) {
  if (written_ + bytes.size() > expected_) {
    throw Error("cannot write output " + shown_ + ": the input gives more than the " + std::to_string(expected_) +
                " bytes of indices that the picture was begun with");
  }
  for (const std::uint8_t byte : bytes) {
    text_ += written_ % 16 == 0 ? "    " : " ";
    appendHex(text_, byte, 2);
    text_ += ++written_ % 16 == 0 || written_ == expected_ ? ",\n" : ",";
  }
  send(false);
}

void CSourceSink::send(bool all) {
  if (!all && text_.size() < SEND_BYTES) return;
  files_.write(channel_, {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()});
  text_.clear();
}

void CSourceSink::finish() {
  if (written_ != expected_) {
    throw Error("cannot write output " + shown_ + ": the input ended after " + std::to_string(written_) + " of the " +
                std::to_string(expected_) + " bytes of indices that the picture was begun with");
  }
  text_ += "};\n\n#endif\n";
  send(true);
}

}  // namespace ombrett
