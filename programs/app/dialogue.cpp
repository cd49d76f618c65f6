#include "dialogue.h"

#include <optional>

#include "errors.h"
#include "interruption.h"
#include "text.h"

namespace ombrett {
namespace {

// Where a message places the reader: "at the prompt 'Filename to load'",
// the prompt without its colon and blank.
std::string atPrompt(std::string_view prompt) {
  std::string name(prompt);
  while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.pop_back();
  return "at the prompt " + quoted(name);
}

}  // namespace

void showBanner(Prompts& console) { console.printLine(BANNER); }

std::string askName(Prompts& console, const char* prompt, std::string_view failed) {
  interruption::setMessages(atPrompt(prompt));
  const std::optional<std::string> name = console.readLineAfterPrompt(prompt);
  if (!name) throw Error("end of input " + atPrompt(prompt));
  if (name->empty()) throw Error(std::string(failed) + ": no name was given " + atPrompt(prompt));
  // No file name holds a NUL byte; cut there, it would name another file.
  if (name->find('\0') != std::string::npos) throw Error("the name " + atPrompt(prompt) + " holds a NUL byte");
  return *name;
}

}  // namespace ombrett
