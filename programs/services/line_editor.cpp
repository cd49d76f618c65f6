#include "line_editor.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

#ifdef OMBRETT_LINE_EDITING
#include <histedit.h>

#include "errors.h"
#include "interruption.h"
#include "text.h"

extern "C" int tgetent(char* buffer, const char* name);  // from the terminal database library
#endif

namespace ombrett {

std::string expandHome(const std::string& name) {
  if (name.empty() || name[0] != '~') return name;
  const std::size_t slash = name.find('/');
  const std::string user = name.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const char* home = nullptr;
  if (user.empty()) {
    home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
    if (home == nullptr || *home == '\0') {
      const passwd* entry = getpwuid(getuid());  // NOLINT(concurrency-mt-unsafe): prompts come before any thread
      home = entry != nullptr ? entry->pw_dir : nullptr;
    }
  } else {
    const passwd* entry = getpwnam(user.c_str());  // NOLINT(concurrency-mt-unsafe): prompts come before any thread
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  if (home == nullptr) return name;  // as the shell does: no such user, no expansion
  return home + (slash == std::string::npos ? std::string() : name.substr(slash));
}

#ifdef OMBRETT_LINE_EDITING

namespace {

EditLine* editor = nullptr;
std::string promptText;
std::string lastCompleted;  // the line as the last Tab left it

const char* promptOf(EditLine*) { return promptText.c_str(); }

// The editor's read of one key, a character of the locale's encoding: its
// wait also wakes when the process is continued after Ctrl-Z, to redraw the
// prompt and the line here rather than in the signal handler.
int readKey(EditLine* el, wchar_t* key) {
  char bytes[MB_LEN_MAX];
  std::size_t count = 0;
  for (;;) {
    const interruption::Wake wake = interruption::waitForInput(STDIN_FILENO);
    if (wake == interruption::Wake::FAILED) return -1;
    if (wake == interruption::Wake::CONTINUED) {
      el_set(el, EL_REFRESH);
      continue;
    }
    const ssize_t got = ::read(STDIN_FILENO, &bytes[count], 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return -1;
    if (got == 0) {
      *key = L'\0';
      return 0;  // end of input
    }
    ++count;
    std::mbstate_t state{};
    wchar_t character;
    const std::size_t used =
        std::mbrtowc(&character, bytes, count, &state);  // NOLINT(concurrency-mt-unsafe): its own state
    if (used == static_cast<std::size_t>(-2) && count < sizeof bytes) continue;  // more of it to come
    // A byte that begins no character of the encoding is taken as it is.
    *key = used <= count ? character : static_cast<wchar_t>(static_cast<unsigned char>(bytes[0]));
    return 1;
  }
}

struct Candidates {
  std::vector<std::string> names;
  std::string folder;  // expanded, with its "/"; empty for the current folder
};

// The names in the folder of `typed` that begin with its last part.
Candidates candidatesFor(const std::string& typed, std::string& prefix) {
  const std::string path = expandHome(typed);
  const std::size_t slash = path.rfind('/');
  Candidates found;
  found.folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  prefix = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* folder = opendir(found.folder.empty() ? "." : found.folder.c_str());
  if (folder == nullptr) return found;
  while (const dirent* entry = readdir(folder)) {  // NOLINT(concurrency-mt-unsafe): the stream is ours alone
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name[0] == '.' && (prefix.empty() || prefix[0] != '.')) continue;
    if (name.compare(0, prefix.size(), prefix) == 0) found.names.push_back(name);
  }
  closedir(folder);
  std::sort(found.names.begin(), found.names.end());
  return found;
}

std::string commonStart(const std::vector<std::string>& names) {
  std::string common = names.front();
  for (const std::string& name : names) {
    std::size_t length = 0;
    while (length < common.size() && length < name.size() && common[length] == name[length]) ++length;
    common.resize(length);
  }
  return common;
}

// Tab: the whole line before the cursor is one file name. Its common
// continuation is inserted as it stands, a folder gets its "/", and a Tab
// that adds nothing to what the Tab before it left lists the candidates.
unsigned char complete(EditLine* el, int) {
  const LineInfo* line = el_line(el);
  const std::string typed(line->buffer, line->cursor);
  std::string prefix;
  const Candidates found = candidatesFor(typed, prefix);
  if (found.names.empty()) return CC_ERROR;
  std::string addition = commonStart(found.names).substr(prefix.size());
  if (found.names.size() == 1) {
    struct stat status;
    if (stat((found.folder + found.names.front()).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) addition += '/';
  }
  if (!addition.empty()) {
    lastCompleted = typed + addition;
    el_insertstr(el, addition.c_str());
    return CC_REFRESH;
  }
  if (lastCompleted != typed) {
    lastCompleted = typed;
    return CC_ERROR;
  }
  std::string listing = "\n";
  for (const std::string& name : found.names) listing += shown(name) + "  ";
  listing += '\n';
  std::fputs(listing.c_str(), stdout);
  std::fflush(stdout);
  return CC_REDISPLAY;
}

EditLine* makeEditor() {
  EditLine* made = el_init("ombrett", stdin, stdout, stderr);
  if (made == nullptr) return nullptr;
  el_set(made, EL_EDITOR, "emacs");
  el_set(made, EL_PROMPT, promptOf);
  el_set(made, EL_GETCFN, readKey);
  el_set(made, EL_ADDFN, "ombrett-complete", "Complete a file name", complete);
  el_set(made, EL_BIND, "^I", "ombrett-complete", nullptr);
  return made;
}

}  // namespace

bool canEditLines() {
  const char* term = std::getenv("TERM");  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
  return term != nullptr && *term != '\0' && tgetent(nullptr, term) == 1;
}

std::optional<std::string> readEditedLine(const std::string& prompt) {
  if (editor == nullptr) editor = makeEditor();
  if (editor == nullptr) throw Error("cannot start the line editor");
  promptText = prompt;
  lastCompleted.clear();
  // Nothing typed here is added to a history, and no history file is
  // written.
  termios before;
  const bool terminal = tcgetattr(STDIN_FILENO, &before) == 0;
  if (terminal) interruption::beginEditing(before);
  int count = 0;
  const char* line = el_gets(editor, &count);
  if (terminal) interruption::endEditing();
  if (line == nullptr || count <= 0) return std::nullopt;
  std::string text(line, static_cast<std::size_t>(count));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

#else

bool canEditLines() { return false; }

std::optional<std::string> readEditedLine(const std::string&) { return std::nullopt; }

#endif

}  // namespace ombrett
