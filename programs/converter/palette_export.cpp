/*
 * Reads the palette a request names, settles its transparent entry and writes the result in the
 * format that the output's name selects. readRequestedPalette opens and parses the file, then
 * passes it through nameTransparentEntry; exportPalette wraps writePalette, which takes its
 * palette from there or from the conversion. The refusals come before the output is opened, so a
 * request turned down here has not begun to replace a file.
 */
#include "palette_export.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "errors.h"
#include "interruption.h"
#include "palette_writers.h"
#include "same_file.h"
#include "text.h"

namespace ombrett {
namespace {

// The name a GIMP palette keeps: the file's, without folder and extension,
// on one line.
std::string paletteName(const std::string& fileName) {
  // Without a slash, npos + 1 wraps to 0 and the whole name is kept.
  std::string name = fileName.substr(fileName.find_last_of('/') + 1);
  // The min turns npos, for a name without a dot, into a legal position that erases nothing:
  // "art/night.gpl" gives "night", and "night" stays as it is.
  name.erase(std::min(name.size(), name.find_last_of('.')));
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, fall below
  // 0x20 and turn into blanks.
  for (char& c : name) c = static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  return name;
}

std::string hashColour(const std::array<std::uint8_t, 3>& colour) {
  // Exactly a hash, six hex digits and the terminating null.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour[0], colour[1], colour[2]);
  return text;
}

}  // namespace

void nameTransparentEntry(Palette& palette, const ConversionRequest& request) {
  const std::string cannot = "cannot use palette " + quoted(request.paletteName) + ": ";
  if (const std::optional<int> entry = request.transparentEntry) {
    if (*entry >= palette.entries) {
      throw Error(cannot + "--transparent=" + std::to_string(*entry) + " is past its " +
                  std::to_string(palette.entries) + " entries");
    }
    palette.transparent = entry;
  }
  // Looked at after the number, so the colour wins where a request has both.
  if (const auto& colour = request.transparentColour) {
    for (int entry = 0; entry < palette.entries; ++entry) {
      // Colours lie three bytes apart, so entry 5 is compared from byte 15; among duplicate
      // colours the lowest entry is taken.
      if (std::equal(colour->begin(), colour->end(), palette.colours.begin() + std::ptrdiff_t{3} * entry)) {
        palette.transparent = entry;
        return;
      }
    }
    throw Error(cannot + "it has no entry of the colour " + hashColour(*colour) + " that --transparent names");
  }
}

Palette readRequestedPalette(Files& files, const ConversionRequest& request) {
  try {
    files.openInput(request.paletteName, PALETTE_CHANNEL);
  } catch (const SystemError& failure) {
    // Where it was looked for, and what to do about it.
    std::string hint;
    // Only the default name gets a hint; a user who named the palette already knows the option.
    if (!request.paletteNamed) {
      hint = request.installedPalette.empty() ? " (name one with --palette)"
                                              : " (name one with --palette, or copy " + request.installedPalette + ")";
    }
    throw Error("cannot open palette " + quoted(request.paletteName) + " in " +
                shown(files.folderOf(request.paletteName)) + ": " + reason(failure.errorNumber) + hint);
  }
  Palette palette = readPalette(files, PALETTE_CHANNEL, request.paletteName);
  nameTransparentEntry(palette, request);
  return palette;
}

void refusePaletteOutputOver(Files& files, const ConversionRequest& request, const std::string& name,
                             const char* role) {
  const std::string& palette = *request.paletteOutput;
  if (!leadToOneFile(files, palette, name)) return;
  throw Error("cannot write palette " + quoted(palette) + ": it is the same file as the " + role + " " + quoted(name));
}

namespace {

void writePalette(const Services& services, const ConversionRequest& request, const std::optional<Palette>& converted) {
  const std::string& name = *request.paletteOutput;
  const std::optional<PaletteFileFormat> format = paletteFileFormatOf(name);
  if (!format)
    throw Error("cannot write palette " + quoted(name) +
                ": its name ends in none of .gpl, .pal, .act, .hex, .png, .bin");
  // Refused early, as the .bin bytes take their form from this layout setting.
  if (*format == PaletteFileFormat::BIN && request.layout.cPalette == CPalette::NONE) {
    throw Error("cannot write palette " + quoted(name) + ": --c-palette=none gives its entries no form");
  }
  // value() throws if the caller passed no converted palette, so --palette=input needs one.
  Files& files = services.files;
  // With --palette=input there is no palette file to spare.
  const Palette palette = request.paletteFromInput ? converted.value() : readRequestedPalette(files, request);
  // Must precede openOutput, which could otherwise replace the palette just read.
  if (!request.paletteFromInput) refusePaletteOutputOver(files, request, request.paletteName, "palette");
  const std::string shownName = quoted(name);
  const std::string writing = "while writing the palette " + shownName;
  // The messages are set before the first byte is written, so an interruption during the write
  // already finds the text that fits this kind of output.
  switch (files.openOutput(name, PALETTE_CHANNEL)) {
    case OutputKind::STREAM:
      interruption::setMessages(writing);
      break;
    case OutputKind::NEW_FILE:
      interruption::setMessages(writing + "; no file " + shownName + " was made",
                                "after writing the palette; " + shownName + " is complete");
      break;
    case OutputKind::REPLACED_FILE:
      interruption::setMessages(writing + "; " + shownName + " is left as it was",
                                "after writing the palette; " + shownName + " is complete");
      break;
  }
  // The name stored inside comes from the output file, not from the palette that was read.
  files.write(PALETTE_CHANNEL, paletteFileBytes(palette, *format, paletteName(name), request.layout.cPalette));
  files.closeChannels();
}

}  // namespace

void exportPalette(const Services& services, const ConversionRequest& request,
                   const std::optional<Palette>& converted) {
  try {
    writePalette(services, request, converted);
  } catch (const std::bad_alloc&) {
    // Only running out of memory is reworded; other errors pass through with their own text.
    throw Error("out of memory while writing the palette " + quoted(*request.paletteOutput));
  }
}

}  // namespace ombrett
