#include "app/options.h"

#include <getopt.h>

#include <stdexcept>

namespace ombrett {

ConsoleUse Options::consoleUse() const {
  if (request.dialogue()) return ConsoleUse::DIALOGUE;
  if (quiet) return ConsoleUse::SILENT;
  // The indices on standard output leave standard error for the counters.
  return *request.outputName == STANDARD_STREAM ? ConsoleUse::COUNTERS_STDERR : ConsoleUse::COUNTERS;
}

Options parseOptions(int argc, char** argv) {
  static const option LONG_OPTIONS[] = {
      {"palette", required_argument, nullptr, 'p'},
      {"quiet", no_argument, nullptr, 'q'},
      {"width", required_argument, nullptr, 'w'},
      {"dither", optional_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  const auto wrong = [&](const std::string& problem) {
    options.action = Options::Action::USAGE_ERROR;
    options.problem = problem;
    return options;
  };
  opterr = 0;  // the messages are ours
  optind = 1;
  for (;;) {
    const int previous = optind;
    const int option = getopt_long(argc, argv, ":p:qw:hV", LONG_OPTIONS, nullptr);
    if (option == -1) break;
    const std::string given = previous < argc ? argv[previous] : "";
    switch (option) {
      case 'p':
        options.request.paletteName = optarg;
        options.request.paletteNamed = true;
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'w': {
        const std::string text = optarg;
        std::size_t used = 0;
        int width = 0;
        try {
          width = std::stoi(text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used != text.size() || width <= 0) return wrong("the width '" + text + "' is not a whole number above 0");
        options.request.width = width;
        break;
      }
      case 'd': {
        const std::string kind = optarg != nullptr ? optarg : "floyd-steinberg";
        if (kind == "floyd-steinberg") {
          options.request.dither = Dither::FLOYD_STEINBERG;
        } else if (kind == "ordered") {
          options.request.dither = Dither::ORDERED;
        } else {
          return wrong("unknown dithering '" + kind + "': floyd-steinberg or ordered");
        }
        break;
      }
      case 'h':
        options.action = Options::Action::HELP;
        return options;
      case 'V':
        options.action = Options::Action::VERSION;
        return options;
      case ':':
        return wrong("option '" + given + "' needs a value");
      default: {
        // A short option is named alone, a long one as it was given.
        std::string named = given;
        if (optopt != 0) named = std::string{'-', static_cast<char>(optopt)};
        return wrong("unknown option '" + named + "'");
      }
    }
  }
  const int names = argc - optind;
  if (names == 1) return wrong("an output is needed after the input '" + std::string(argv[optind]) + "'");
  if (names > 2) return wrong("too many names: '" + std::string(argv[optind + 2]) + "' is a third");
  if (names == 2) {
    options.request.inputName = argv[optind];
    options.request.outputName = argv[optind + 1];
  }
  return options;
}

std::string helpText() {
  return "Usage: ombrett [OPTION]... [INPUT OUTPUT]\n"
         "Convert a raw true-colour image (three bytes a pixel, no header) into\n"
         "256-colour palette indices, matching every pixel's colour levels against\n"
         "the 256 entries of a palette.\n"
         "\n"
         "Without INPUT and OUTPUT it asks for the two names. INPUT - reads the image\n"
         "from standard input, OUTPUT - writes the indices to standard output.\n"
         "A PNG input is decoded; an OUTPUT named *.png is written as an indexed PNG\n"
         "whose colour map is the palette.\n"
         "\n"
         "  -p, --palette=FILE  the palette: 256 entries of three bytes\n"
         "                      (default: RGB.PAL in the current folder)\n"
         "  -q, --quiet         show no counters\n"
         "  -w, --width=W       the width of a raw picture, for an indexed PNG output\n"
         "                      or dithering\n"
         "      --dither[=KIND] spread each pixel's difference to its entry's colour:\n"
         "                      floyd-steinberg (the default) or ordered (8 x 8 Bayer)\n"
         "  -h, --help          show this help and exit\n"
         "  -V, --version       show the version and exit\n"
         "\n"
         "The exit status is 0 on success, 1 when the conversion fails and 2 for\n"
         "a wrong command line. See ombrett(1) for the whole of it.\n";
}

}  // namespace ombrett
