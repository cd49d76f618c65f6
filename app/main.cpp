// ombrett: converts a raw true-colour image into raw 256-colour palette
// indices. It takes no arguments; it asks for the two file names.
#include <cstdio>
#include <exception>

#include "converter/conversion_driver.h"
#include "services/real_console_file_services.h"

int main(int argc, char**) {
  if (argc > 1) {
    std::fputs("usage: ombrett (no arguments: it asks for the names of the image to load and the file to write)\n",
               stderr);
    return 2;
  }
  try {
    ombrett::RealConsoleFileServices services;
    ombrett::runConversion(services);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "ombrett: %s\n", failure.what());
    return 1;
  }
  return 0;
}
