// Win32 command lines: the splitting rules and the search for the program a command names. Used
// by CreateProcessA and by the service launcher, so both read a command line the same way.
#include "process/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "core/syscall_table.h"
#include "file/io_object.h"
#include "platform/error.h"
#include "platform/instance.h"
#include "platform/memory.h"
#include "platform/system.h"

namespace platform {
namespace {

// Takes a command line from raw text to a file that can be executed. SplitCommandLine yields the
// words, ProgramPath rewrites the program word as a POSIX path, and FindProgram needs that form,
// since it looks only for '/' to tell a path from a bare name. FindProgram runs the spellings from
// Candidates through CheckExecutable and stops at the first that passes. The drive map, PATH and
// current directory are read anew when needed.
bool EndsWithExe(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

// The names to try for `program`, the given one first.
std::vector<std::string> Candidates(const std::string& program) {
  std::vector<std::string> names{program};
  std::string last = program.substr(program.rfind('/') + 1);
  // "tool.exe" also gives "tool", "tool" also gives "tool.exe", and "tool.sh" stands alone. The
  // length test keeps a file named just ".exe" from being cut to an empty name.
  if (EndsWithExe(last) && last.size() > 4)
    names.push_back(program.substr(0, program.size() - 4));
  else if (last.find('.') == std::string::npos)
    names.push_back(program + ".exe");
  return names;
}

// 0 when `path` is an executable file; otherwise the Win32 error (ENOENT read for the path).
DWORD CheckExecutable(const std::string& path) {
  struct stat st {};
  if (sys::Stat(path.c_str(), &st) != 0) return Win32FromPathErrno(errno, path);
  // Needed before the access check, because X_OK on a directory means it may be searched and would
  // pass.
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  // As the file-system identity (AT_EACCESS): a thread that impersonates is checked as the
  // account whose permissions exec will apply.
  if (sys::Faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

std::string SearchPath() {
  char path[8192];
  DWORD size = GetEnvironmentVariableA("PATH", path, sizeof path);
  // A size of 0 means PATH is unset or empty, and one that reaches the buffer size means it did
  // not fit; both fall back to the default directories.
  return size && size < sizeof path ? path : "/usr/local/bin:/usr/bin:/bin";
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    std::string word;
    bool quoted = false;
    while (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
      if (text[i] == '\\') {
        size_t run = 0;
        while (i < text.size() && text[i] == '\\') ++run, ++i;
        if (i < text.size() && text[i] == '"') {
          word.append(run / 2, '\\');
          // With 3 backslashes before a quote, one is kept and the quote is taken here as a
          // literal. With 2, one is kept and the quote stays unread, so the next pass toggles
          // grouping.
          if (run % 2) word += text[i++];
        } else {
          word.append(run, '\\');
        }
      } else if (text[i] == '"') {
        quoted = !quoted;
        ++i;
      } else {
        word += text[i++];
      }
    }
    // Reached for a pair of quotes with nothing between them too, so "" yields an empty word.
    words.push_back(word);
  }
  return words;
}

std::string ProgramPath(const std::string& word) {
  std::string program = word;
  if (program.size() >= 2 && std::isalpha(static_cast<unsigned char>(program[0])) &&
      program[1] == ':') {
    auto map = DriveMap();
    auto it = map.find(static_cast<char>(std::toupper(static_cast<unsigned char>(program[0]))));
    // An unmapped drive falls back to the root. The extra '/' joined below may double a separator,
    // which the last loop collapses.
    std::string base = it == map.end() ? "/" : it->second;
    program = base + "/" + program.substr(2);
  }
  for (char& c : program)
    if (c == '\\') c = '/';
  std::string clean;
  for (char c : program)
    if (!(c == '/' && !clean.empty() && clean.back() == '/')) clean += c;
  return clean;
}

bool IsCommandInterpreterName(const std::string& word) {
  std::string last = word.substr(word.find_last_of("/\\") + 1);
  for (char& c : last) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return last == "cmd" || last == "cmd.exe";
}

DWORD FindProgram(const std::string& program, std::string* found) {
  if (program.empty()) return ERROR_FILE_NOT_FOUND;
  if (program.find('/') != std::string::npos) {
    std::string absolute = program;
    if (absolute[0] != '/') {
      char cwd[4096];
      if (!sys::Getcwd(cwd, sizeof cwd)) return Win32FromErrno(errno, ErrnoContext::kPath);
      absolute = std::string(cwd) + "/" + absolute;
    }
    DWORD first = ERROR_FILE_NOT_FOUND;
    bool tried = false;
    for (const std::string& name : Candidates(absolute)) {
      DWORD error = CheckExecutable(name);
      if (error == ERROR_SUCCESS) {
        *found = name;
        return ERROR_SUCCESS;
      }
      if (!tried) first = error;
      tried = true;
      // Only a missing file leads on to the other spelling; a file that exists but may not be
      // executed ends the search here.
      if (error != ERROR_FILE_NOT_FOUND) return error;
    }
    return first;
  }
  std::string search = SearchPath();
  DWORD error = ERROR_FILE_NOT_FOUND;
  for (const std::string& name : Candidates(program)) {
    size_t start = 0;
    while (start <= search.size()) {
      size_t end = search.find(':', start);
      if (end == std::string::npos) end = search.size();
      std::string directory = search.substr(start, end - start);
      start = end + 1;
      // An empty PATH element, as in "/bin::/usr/bin" or after a trailing ':', is skipped and does
      // not stand for the current directory.
      if (directory.empty()) continue;
      std::string candidate = directory + "/" + name;
      DWORD result = CheckExecutable(candidate);
      if (result == ERROR_SUCCESS) {
        *found = candidate;
        return ERROR_SUCCESS;
      }
      // A denied match does not stop the search, since a later directory or spelling may still
      // succeed; it only changes the error returned if none does.
      if (result == ERROR_ACCESS_DENIED) error = ERROR_ACCESS_DENIED;
    }
  }
  return error;
}

}  // namespace platform
