// qadmin's command line taken apart into a Command, with a usage problem (tools::UsageProblem)
// for every bad or missing argument. Nothing here talks to a server.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "qclient/admin_records.h"
#include "tools/command.h"

namespace qadmin {

enum class Verb {
  kList,
  kShow,
  kCreate,
  kSet,
  kOpen,
  kClose,
  kStart,
  kStop,
  kPurge,
  kDelete,
  kAbortJobs,
  kServerShow,
  kServerSet,
  kDescriptorShow,
  kDescriptorSet,
  kShutdown,
};

// The queue attributes a create or set names; what is not named stays as it is (set) or takes
// the server's default (create).
struct QueueChanges {
  std::optional<DWORD> type;  // create only
  std::optional<std::string> description;
  std::optional<DWORD> priority;
  std::optional<LONG> defaultPriority;
  std::optional<DWORD> runPriorityLimit;
  std::optional<DWORD> runLimit;
  std::optional<DWORD> sizeLimit;
  std::optional<DWORD> affinity;
  std::optional<std::string> defaultShell;
  std::optional<std::vector<std::string>> shells;  // replaces the whole list
  std::optional<std::vector<BYTE>> descriptor;
  // Whether anything beyond priority and description is named (a change at level 2).
  bool NeedsFullLevel() const;
};

struct ServerChanges {
  std::optional<DWORD> debug;
  std::optional<std::string> defaultQueue;
  std::optional<std::string> accountFile;
  std::optional<std::vector<BYTE>> descriptor;
};

struct Command {
  Verb verb = Verb::kList;
  std::string host;                 // --host: the server to ask; empty for this computer
  std::vector<std::string> queues;  // the queue operands
  bool json = false;
  bool full = false;          // list --long
  bool hex = false;           // descriptor show --hex
  bool serverTarget = false;  // descriptor show|set --server
  bool restartable = true;    // abort-jobs: --no-requeue clears it
  DWORD delaySeconds = 0;     // shutdown --delay
  QueueChanges queue;
  ServerChanges server;
  std::vector<BYTE> descriptor;  // descriptor set
};

// Takes the whole command line (after the program's name). Throws tools::UsageProblem.
Command ParseCommand(tools::Arguments& arguments);

// The usage text (--help).
extern const char kUsage[];

// Numbers as the command line gives them: decimal or 0x-hexadecimal; `allow_negative` takes a
// leading minus too. Throw tools::UsageProblem naming `option` and the value.
DWORD ParseUnsigned(const std::string& option, const std::string& value);
LONG ParseSigned(const std::string& option, const std::string& value);

}  // namespace qadmin
