// ombrett: converts a raw true-colour image into raw 256-colour palette
// indices. It takes no arguments; it asks for the two file names.
#include <clocale>
#include <cstdio>
#include <exception>

#include "converter/conversion_driver.h"
#include "services/real_console_file_services.h"
#include "services/terminal.h"

int main(int argc, char**) {
  // The user's locale, so that the line editor takes letters of every
  // script; the bytes of a name reach the file system unchanged whatever it is.
  std::setlocale(LC_ALL, "");
  if (argc > 1) {
    std::fputs("usage: ombrett (no arguments: it asks for the names of the image to load and the file to write)\n",
               stderr);
    return 2;
  }
  try {
    ombrett::RealConsoleFileServices services(ombrett::decideTerminal(ombrett::ConsoleUse::DIALOGUE));
    ombrett::runConversion(services);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "ombrett: %s\n", failure.what());
    return 1;
  }
  return 0;
}
