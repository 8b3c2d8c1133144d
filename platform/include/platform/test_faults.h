// Test-only: fault injection into the platform's system-call table. A test arms a fault on one
// named entry ("open", "fsync", "accept4", "sqlite3_step", ...; the list is the table in
// platform/src/core/syscall_table.h) and the platform's calls through that entry then fail as
// the system would. Nothing but tests calls these; the service and the tools never do.
#pragma once

namespace platform::test_only {

// Whose calls a fault counts and fails.
enum class FaultThreads { kCallingThread, kAnyThread };

struct SystemCallFault {
  const char* call = nullptr;  // the entry's name
  int error = 0;       // an errno value; an SQLite result code for the sqlite3_* entries, an EAI_*
                       // code for getaddrinfo, a PAM result for the pam_* entries
  unsigned nth = 1;    // the first failing call: 1 is the next call counted
  unsigned count = 1;  // calls that fail from the nth on; 0: every one from then on
  FaultThreads threads = FaultThreads::kCallingThread;
  // Null or empty: every call counts. Otherwise only calls on a file whose path holds this text
  // count and fail: the path a call names, the file behind the descriptor it uses (the path the
  // system shows for it), or the database file of the SQLite connection or statement. Calls on
  // no file (sockets, processes, ...) then never fail.
  const char* path = nullptr;
  // Non-zero: the calls the fault takes are not failed but wait this many milliseconds and then
  // go on (a disk or database that answers late).
  unsigned stall_ms = 0;
};

// Arms `fault`, replacing an earlier fault of the same entry. False when no entry has that name
// or `nth` is 0. May be called from any thread.
__attribute__((visibility("default"))) bool ArmSystemCallFault(const SystemCallFault& fault);

// Disarms the fault of entry `call` (if any) and returns how many calls it made fail.
__attribute__((visibility("default"))) unsigned DisarmSystemCallFault(const char* call);

// How many calls the fault of entry `call` has made fail so far.
__attribute__((visibility("default"))) unsigned SystemCallFaultsInjected(const char* call);

}  // namespace platform::test_only
