// The plain records of the queue and server administration requests (codes 10 to 23), as both
// sides see them: what the service's record encoders read to build a queue or server reply, what
// qclient's decoders give back, and the settings that the create, change and set-configuration
// requests carry. Plain values only; nothing here touches the pipe.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

// Information levels of the queue requests: 1 a summary, 2 every attribute. Any other level is
// refused with ERROR_INVALID_LEVEL (124).
inline constexpr DWORD kQueueLevelSummary = 1;
inline constexpr DWORD kQueueLevelFull = 2;

// The first number of a sized reply that did not fit the client's buffer; the second number is
// the size the client needs.
inline constexpr DWORD kReplyTooSmall = 0xFFFFFFFF;

// Queue types.
inline constexpr DWORD kQueueTypeBatch = 1;
inline constexpr DWORD kQueueTypeRouting = 2;

// A queue's state: admission in the low byte, run state in the second byte.
inline constexpr DWORD kAdmissionOpen = 2;
inline constexpr DWORD kAdmissionClosed = 3;
inline constexpr DWORD kRunStarted = 2;
inline constexpr DWORD kRunStopped = 3;
inline constexpr DWORD kRunStopping = 4;

// One queue as a queue reply carries it. Level 1 fills the first six fields; level 2 all.
struct BatchQueueInfo {
  std::string name;
  std::string description;
  DWORD type = 0;
  DWORD state = 0;
  DWORD priority = 0;
  DWORD jobCount = 0;  // every job of the queue
  // Level 2.
  LONG defaultPriority = 0;
  DWORD runPriorityLimit = 0;
  DWORD runLimit = 0;
  DWORD sizeLimit = 0;
  DWORD affinity = 0;
  // A queue without a default shell travels as an empty string, so a decoded record has
  // hasDefaultShell false for both.
  bool hasDefaultShell = false;
  std::string defaultShell;
  std::vector<std::string> shells;  // the shell list (batch) or destinations (routing), in order
  std::vector<BYTE> descriptor;     // the whole self-relative security descriptor
  ULONGLONG systemTime = 0;         // processor times of the queue's jobs, 100 ns units
  ULONGLONG userTime = 0;
};

// The server's configuration as the get-configuration reply carries it.
struct BatchServerInfo {
  DWORD state = 0;  // ServerStarting 1, ServerRunning 2, ServerStopping 3, ServerStopped 4
  DWORD debug = 0;  // the debug mask of the event log
  std::string defaultQueue;
  std::string accountFile;
  std::vector<BYTE> descriptor;  // the whole self-relative security descriptor
};

// What a create-queue (10) or change-queue (20) request carries. A change at level 1 carries only
// priority and description; level 2 and a create carry everything. An empty descriptor leaves the
// queue's descriptor as it is (the service refuses it and keeps the one in force).
struct BatchQueueSettings {
  std::string name;
  std::string description;
  DWORD type = kQueueTypeBatch;  // create only
  DWORD priority = 10;
  LONG defaultPriority = 31;
  DWORD runPriorityLimit = 32;
  DWORD runLimit = 1;
  DWORD sizeLimit = 1000000;
  DWORD affinity = 0;
  std::string defaultShell;  // empty: none
  std::vector<std::string> shells;
  std::vector<BYTE> descriptor;
};

// What a set-configuration request (23) carries. An empty default queue clears it; a descriptor
// the service cannot use leaves the one in force.
struct BatchServerSettings {
  DWORD debug = 0;
  std::string defaultQueue;
  std::string accountFile;
  std::vector<BYTE> descriptor;
};

// A queue's settings as a change request would give them back: the attributes of a level-2
// record.
BatchQueueSettings SettingsOf(const BatchQueueInfo& queue);
// The server's settings as a set-configuration request would give them back.
BatchServerSettings SettingsOf(const BatchServerInfo& server);
