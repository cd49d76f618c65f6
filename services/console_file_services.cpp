#include "services/console_file_services.h"

#include <cstdio>
#include <cstring>

namespace ombrett {

std::string quoted(std::string_view name) {
  // Control bytes are shown as escapes so that a name can never move the
  // cursor or recolour the terminal of whoever reads the message.
  std::string text = "'";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      text += escape;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text + "'";
}

Error systemError(std::string_view what, std::string_view name, int errorNumber) {
  return Error(std::string(what) + " " + quoted(name) + ": " + std::strerror(errorNumber));
}

}  // namespace ombrett
