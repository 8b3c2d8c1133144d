// Process group marks, and ending what is left of a group after its creator died: the children
// that end with their creator (SetChildrenEndWithProcess) take only themselves along, and what
// they started runs on in their group. The marks name a group by what /proc shows of its
// processes, so a later start of the creator can find them again.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/syscall_table.h"
#include "core/unique_fd.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "process/process_object.h"

namespace platform {
namespace {

// What one process's /proc entry shows of it.
struct ProcessEntry {
  char state = 0;
  DWORD group = 0;
  ULONGLONG start = 0;  // clock ticks since boot
  DWORD uid = 0;        // real
};

// Reads /proc/<pid>/stat (and status for the uid, when `with_uid`); false when the process is gone
// or the entry is unreadable.
bool ReadEntry(DWORD pid, ProcessEntry* entry, bool with_uid = true) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name (field 2) may hold blanks and parentheses: the fields that follow come after the
  // last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> after;
  for (std::string field; fields >> field && after.size() < 20;) after.push_back(field);
  if (after.size() < 20 || after[0].size() != 1) return false;
  entry->state = after[0][0];
  entry->group = static_cast<DWORD>(std::strtoul(after[2].c_str(), nullptr, 10));  // field 5
  entry->start = std::strtoull(after[19].c_str(), nullptr, 10);                    // field 22
  if (!with_uid) return true;
  std::ifstream status(base + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      entry->uid = static_cast<DWORD>(std::strtoul(line.c_str() + 4, nullptr, 10));
      return true;
    }
  }
  return false;
}

// This boot's id, as 16 bytes; false when it cannot be read.
bool ReadBootIdFile(BYTE boot[16]) {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string text;
  if (!std::getline(in, text)) return false;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() != 32) return false;
  for (int i = 0; i < 16; ++i)
    boot[i] = static_cast<BYTE>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
  return true;
}

// Read once: the boot does not change while this process runs.
bool ReadBootId(BYTE boot[16]) {
  static BYTE cached[16];
  static const bool read = ReadBootIdFile(cached);
  if (read) std::memcpy(boot, cached, sizeof cached);
  return read;
}

bool Matches(const ProcessGroupMark& mark, const ProcessEntry& entry) {
  return entry.group == mark.group && entry.uid == mark.account && entry.start >= mark.leader_start;
}

// Sends SIGKILL to each live process that a mark of this boot names and adds it to `signalled`
// (by id and start); how many it found.
DWORD KillRemnants(const std::vector<ProcessGroupMark>& marks,
                   std::set<std::pair<DWORD, ULONGLONG>>* signalled) {
  DIR* proc = sys::Opendir("/proc");
  if (!proc) return 0;
  std::vector<DWORD> pids;
  while (dirent* item = ::readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(item->d_name, &end, 10);
    if (end != item->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<DWORD>(pid));
  }
  ::closedir(proc);
  const DWORD self = static_cast<DWORD>(::getpid());
  DWORD found = 0;
  for (DWORD pid : pids) {
    if (pid == self) continue;
    // The descriptor names this process for good: if it ends and its id is used again before the
    // entry is read, the signal finds no process rather than the next one.
    UniqueFd pidfd(sys::PidfdOpen(static_cast<pid_t>(pid), 0));
    if (!pidfd.valid()) continue;
    ProcessEntry entry;
    if (!ReadEntry(pid, &entry) || entry.state == 'Z' || entry.state == 'X') continue;
    bool named = std::any_of(marks.begin(), marks.end(),
                             [&](const ProcessGroupMark& mark) { return Matches(mark, entry); });
    if (!named) continue;
    ++found;
    if (sys::PidfdSendSignal(pidfd.get(), SIGKILL) == 0) signalled->emplace(pid, entry.start);
  }
  return found;
}

}  // namespace

BOOL GetProcessGroupMark(HANDLE process, ProcessGroupMark* mark) {
  if (!mark) return Fail(ERROR_INVALID_PARAMETER);
  auto object = LookupHandleAs<ProcessObject>(process);
  if (!object) return FALSE;
  if (!object->leads_group || object->pid <= 0) return Fail(ERROR_INVALID_PARAMETER);
  ProcessGroupMark made{};
  made.group = static_cast<DWORD>(object->pid);
  made.account = static_cast<DWORD>(::geteuid());
  {
    std::lock_guard<std::mutex> lock(SyncLock());
    if (object->ended) return Fail(ERROR_ACCESS_DENIED);
    if (object->thread && object->thread->has_token) made.account = object->thread->credentials.uid;
  }
  ProcessEntry entry;
  if (!ReadEntry(made.group, &entry, false) || !ReadBootId(made.boot))
    return Fail(ERROR_ACCESS_DENIED);
  made.leader_start = entry.start;
  *mark = made;
  return TRUE;
}

BOOL EndProcessGroupRemnants(const ProcessGroupMark* marks, DWORD count, DWORD milliseconds,
                             DWORD* ended) {
  if (!ended || (count && !marks)) return Fail(ERROR_INVALID_PARAMETER);
  *ended = 0;
  BYTE boot[16];
  if (!ReadBootId(boot)) return Fail(ERROR_ACCESS_DENIED);
  // Marks of another boot name nothing that runs now.
  std::vector<ProcessGroupMark> current;
  for (DWORD i = 0; i < count; ++i)
    if (marks[i].group != 0 && std::memcmp(marks[i].boot, boot, sizeof boot) == 0)
      current.push_back(marks[i]);
  if (current.empty()) return TRUE;
  // Each round ends what it finds, also what a process of the group started meanwhile, until a
  // round finds none; killed processes are gone (or zombies) a moment after the signal.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::set<std::pair<DWORD, ULONGLONG>> signalled;
  for (;;) {
    DWORD found = KillRemnants(current, &signalled);
    *ended = static_cast<DWORD>(signalled.size());
    if (found == 0) return TRUE;
    if (std::chrono::steady_clock::now() >= deadline) return Fail(ERROR_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace platform
