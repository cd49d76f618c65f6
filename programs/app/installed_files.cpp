/*
 * Works out the example palette's path from the program's own, as the kernel reports it, and
 * returns it only where it can be read.
 */
#include "installed_files.h"

#include <unistd.h>

#include <climits>
#include <vector>

namespace ombrett {

std::string installedPalette() {
  std::vector<char> path(PATH_MAX + 1);
  const ssize_t length = readlink("/proc/self/exe", path.data(), PATH_MAX);
  if (length <= 0) return "";
  // readlink writes no terminating NUL, so the length bounds the copy.
  std::string program(path.data(), static_cast<std::size_t>(length));
  // PREFIX/bin/ombrett gives PREFIX.
  const std::size_t bin = program.rfind("/bin/");
  if (bin == std::string::npos || program.find('/', bin + 5) != std::string::npos) return "";
  std::string palette = program.substr(0, bin) + "/share/ombrett/RGB.PAL";
  return access(palette.c_str(), R_OK) == 0 ? palette : "";
}

}  // namespace ombrett
