// The start-up dialogue: the banner, then a name asked for at each prompt.
// The conversion opens the input between the two prompts, so a wrong input
// is told before the output is asked for.
#pragma once

#include <string>
#include <string_view>

#include "console.h"
#include "run_view.h"

namespace ombrett {

inline constexpr const char* BANNER = "Ombrett 1.00";
inline constexpr const char* LOAD_PROMPT = "Filename to load: ";
inline constexpr const char* WRITE_PROMPT = "Filename to write: ";

void showBanner(Prompts& console);
// The name typed after `prompt`; throws Error at the end of input or for a
// name that no file can have, an empty one told as `failed` ("cannot open
// input") for want of a name.
std::string askName(Prompts& console, const char* prompt, std::string_view failed);

// The dialogue on the console, as a run asks it.
class ConsoleDialogue final : public Dialogue {
 public:
  explicit ConsoleDialogue(Prompts& console) : console_(console) {}
  void showBanner() override { ombrett::showBanner(console_); }
  std::string askInput() override { return askName(console_, LOAD_PROMPT, "cannot open input"); }
  std::string askOutput() override { return askName(console_, WRITE_PROMPT, "cannot write output"); }

 private:
  Prompts& console_;
};

}  // namespace ombrett
