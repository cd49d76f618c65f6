// The command line, parsed into one request: what to convert, or what else
// to do (help, version), or what is wrong with it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "request.h"
#include "terminal.h"

namespace ombrett {

inline constexpr const char* VERSION_TEXT = "ombrett 1.00";
// The name that stands for standard input or standard output.
inline constexpr const char* STANDARD_STREAM = "-";

struct Options {
  enum class Action { CONVERT, HELP, VERSION, USAGE_ERROR };
  Action action = Action::CONVERT;
  ConversionRequest request;
  bool quiet = false;
  // -d DIR: every name is an input, converted into DIR as an output of `type`.
  std::optional<std::string> outDir;
  std::optional<std::string> type;
  bool ppdNamed = false;     // --viewing-ppd given, which needs direct binary search
  bool matrixNamed = false;  // --dither-matrix given, which needs positional dithering
  bool planNamed = false;    // --plan-size given, which needs it too
  bool keepPaths = false;    // --keep-paths: each output in its input's folders under DIR
  // The tile options, which become the request's with --tiles.
  TileRequest tiles;
  bool tilesGiven = false;
  std::optional<std::string> tileOptionGiven;  // the first, named, for the message without --tiles
  std::vector<std::string> inputs;
  std::string problem;  // for USAGE_ERROR: what is wrong, in one line
  // Where the console's text goes for this run.
  ConsoleUse consoleUse() const;
};

Options parseOptions(int argc, char** argv);

// The usage and a short description of the options.
std::string helpText();

}  // namespace ombrett
