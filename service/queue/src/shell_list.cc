// A queue's shell list: in a batch queue name=command entries of the shells its jobs may use, in a
// routing queue its destinations; the default shell, the command of a shell and the round-robin
// walk over destinations. Everything here runs under the attribute lock.
#include <cstring>

#include "platform/error.h"
#include "platform/nls.h"
#include "qclient/protocol.h"
#include "queue/batch_queue.h"
#include "queue/registry_values.h"

namespace {

class Hold {
 public:
  explicit Hold(CRITICAL_SECTION& lock) : lock_(lock) { EnterCriticalSection(&lock_); }
  ~Hold() { LeaveCriticalSection(&lock_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CRITICAL_SECTION& lock_;
};

// The length of one character of the ANSI page at `at` (2 for a lead byte with its trail).
size_t CharLength(const char* at) {
  return IsDBCSLeadByte(static_cast<BYTE>(*at)) && at[1] ? 2 : 1;
}

// Whether the name of the list entry `listed` (up to its first '=') is `entry`'s name: `entry`
// stops at its end or at an '='.
bool SameShellName(const char* listed, const char* entry) {
  for (;;) {
    if (*listed == '=') return *entry == '\0' || *entry == '=';
    if (*listed == '\0') return false;
    size_t length = CharLength(listed);
    if (std::strncmp(listed, entry, length) != 0) return false;
    listed += length;
    entry += length;
  }
}

}  // namespace

bool BatchQueue::FindShellEntryLocked(const char* entry) const {
  if (!entry) return false;
  for (const std::string& listed : shells_) {
    if (type_.load() == QueueTypeRouting ? listed == entry : SameShellName(listed.c_str(), entry))
      return true;
  }
  return false;
}

BOOL BatchQueue::FindShellEntry(const char* entry) const {
  Hold hold(attribute_lock_);
  return FindShellEntryLocked(entry);
}

BOOL BatchQueue::AddShell(const char* entry) {
  if (!entry || !*entry) return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
  bool batch = type_.load() != QueueTypeRouting;
  if (batch && !std::strchr(entry, '=')) return platform::Fail(BATCH_ERR_INVALID_SETTING);
  Hold hold(attribute_lock_);
  if (FindShellEntryLocked(entry)) return FALSE;
  shells_.emplace_back(entry);
  regval::WriteMulti(key_, "shelllist", regval::JoinMulti(shells_));
  if (batch && has_default_shell_ && !FindShellEntryLocked(default_shell_.c_str())) {
    has_default_shell_ = false;
    default_shell_.clear();
    regval::WriteString(key_, "defaultshell", "");
  }
  return TRUE;
}

void BatchQueue::ClearShellList() {
  Hold hold(attribute_lock_);
  shells_.clear();
  regval::WriteMulti(key_, "shelllist", std::string(2, '\0'));
}

BOOL BatchQueue::SetDefaultShell(const char* name) {
  if (type_.load() == QueueTypeRouting) return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
  Hold hold(attribute_lock_);
  if (!name || !*name) {
    has_default_shell_ = false;
    default_shell_.clear();
    regval::WriteString(key_, "defaultshell", "");
    return TRUE;
  }
  if (!FindShellEntryLocked(name)) return platform::Fail(BATCH_ERR_INVALID_SETTING);
  has_default_shell_ = true;
  default_shell_ = name;
  regval::WriteString(key_, "defaultshell", name);
  return TRUE;
}

bool BatchQueue::LookupShellCommand(const char* name, std::string* command) const {
  if (!name || type_.load() == QueueTypeRouting) return false;
  Hold hold(attribute_lock_);
  size_t wanted = std::strlen(name);
  for (const std::string& listed : shells_) {
    size_t equals = listed.find('=');
    if (equals == std::string::npos) continue;
    if (equals == wanted && listed.compare(0, equals, name) == 0) {
      *command = listed.substr(equals + 1);
      return true;
    }
  }
  return false;
}

bool BatchQueue::NextRoutingDestination(WORD* cursor, std::string* entry) const {
  Hold hold(attribute_lock_);
  if (shells_.empty()) {
    *cursor = 0;
    return false;
  }
  size_t index = *cursor;
  if (index >= shells_.size()) index = 0;
  *entry = shells_[index];
  *cursor = index + 1 < shells_.size() ? static_cast<WORD>(index + 1) : 0;
  return true;
}
