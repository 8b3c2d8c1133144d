// The commands of qadmin, each a qclient call or two.
#include "run.h"

#include <cstdio>
#include <iostream>

#include "descriptor_text.h"
#include "format.h"
#include "platform/error.h"
#include "qclient/admin_calls.h"
#include "qclient/client.h"
#include "status_text.h"
#include "tools/failure.h"

namespace qadmin {

namespace {

// Carries out one parsed command: Run picks a function by verb, which makes its qclient calls,
// prints the result and returns the exit status. A status other than 0 goes through Refused, which
// words the failure line, with QueueWhat naming the queue. The functions that change attributes
// first read the current settings, lay the named changes over them with ApplyChanges and send the
// result back. They rely on ParseCommand for the operands and take the first queue without
// checking that there is one.
std::string QueueWhat(const std::string& action, const std::string& queue) {
  return action + " queue " + tools::Quoted(queue);
}

// The failure line of a call; a server that does not answer at all is named.
int Refused(const Command& command, std::string what, DWORD status) {
  // Opening a named pipe that does not exist fails with this code, so the message adds the pipe's
  // name to show which server was looked for.
  if (status == ERROR_FILE_NOT_FOUND)
    what += " (no batch server answers on " + qclient::BatchPipeName(command.host.c_str()) + ")";
  return StatusFailure(what, status);
}

// The pointer refers to the string inside the command and is good for as long as the command
// lives. An empty host is passed on as "", not as null.
LPCSTR Host(const Command& command) { return command.host.c_str(); }

// Written by length and not as a format string, so a percent sign in a description comes out
// unchanged.
void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void PrintJson(const nlohmann::json& value) { Print(value.dump(2) + "\n"); }

int List(const Command& command) {
  // The same level goes to the call and to QueueJson, so the JSON form has just the attributes
  // that were asked for.
  const DWORD level = command.full ? kQueueLevelFull : kQueueLevelSummary;
  std::vector<BatchQueueInfo> queues;
  if (DWORD status = BatchEnumQueues(level, Host(command), &queues))
    return Refused(command, "list the queues", status);
  if (command.json) {
    nlohmann::json out = nlohmann::json::array();
    for (const BatchQueueInfo& queue : queues) out.push_back(QueueJson(queue, level));
    PrintJson(out);
  } else if (command.full) {
    // Only the text form needs this line; JSON shows an empty list as [], and QueueTable has its
    // own wording for it.
    if (queues.empty()) Print("-- no queues --\n");
    for (size_t i = 0; i < queues.size(); ++i) Print((i ? "\n" : "") + QueueDetails(queues[i]));
  } else {
    Print(QueueTable(queues));
  }
  return tools::kExitSuccess;
}

int Show(const Command& command) {
  const std::string& name = command.queues.front();
  BatchQueueInfo queue;
  if (DWORD status = BatchGetQueue(name.c_str(), kQueueLevelFull, Host(command), &queue))
    return Refused(command, QueueWhat("show", name), status);
  if (command.json)
    PrintJson(QueueJson(queue, kQueueLevelFull));
  else
    Print(QueueDetails(queue));
  return tools::kExitSuccess;
}

int Create(const Command& command) {
  // Attributes that the command does not name keep the values a fresh BatchQueueSettings has.
  BatchQueueSettings settings;
  settings.name = command.queues.front();
  ApplyChanges(command.queue, &settings);
  if (DWORD status = BatchCreateQueue(settings, Host(command)))
    return Refused(command, QueueWhat("create", settings.name), status);
  Print("queue " + settings.name + " created (closed and stopped)\n");
  return tools::kExitSuccess;
}

int Set(const Command& command) {
  const std::string& name = command.queues.front();
  BatchQueueInfo queue;
  // Read at the full level whatever is to change, so that the settings sent back hold the current
  // value of each attribute the command leaves out.
  if (DWORD status = BatchGetQueue(name.c_str(), kQueueLevelFull, Host(command), &queue))
    return Refused(command, QueueWhat("read", name), status);
  BatchQueueSettings settings = SettingsOf(queue);
  ApplyChanges(command.queue, &settings);
  // Naming just a priority or a description is sent at the summary level; "--no-shells", for
  // example, needs the full one.
  const DWORD level = command.queue.NeedsFullLevel() ? kQueueLevelFull : kQueueLevelSummary;
  if (DWORD status = BatchSetQueue(level, settings, Host(command)))
    return Refused(command, QueueWhat("change", name), status);
  Print("queue " + name + " changed\n");
  return tools::kExitSuccess;
}

// Handles the six verbs that take several queues and need nothing but a name: open, close, start,
// stop, purge and delete. The switch picks the words and the call once, and the loop applies them
// to the queues in the order given.
int EachQueue(const Command& command) {
  struct Action {
    const char* name;
    const char* done;
    DWORD (*call)(LPCSTR, LPCSTR);
  };
  Action action{};
  switch (command.verb) {
    case Verb::kOpen:
      action = {"open", "opened", BatchOpenQueue};
      break;
    case Verb::kClose:
      action = {"close", "closed", BatchCloseQueue};
      break;
    case Verb::kStart:
      action = {"start", "started", BatchStartQueue};
      break;
    case Verb::kStop:
      action = {"stop", "stopped", BatchStopQueue};
      break;
    case Verb::kPurge:
      action = {"purge", "purged", BatchPurgeQueue};
      break;
    // Delete arrives here as the one verb left of those Run passes on. A new verb needs its own
    // case in Run, or in this switch, before it may reach this point.
    default:
      action = {"delete", "deleted", BatchDeleteQueue};
      break;
  }
  int result = tools::kExitSuccess;
  for (const std::string& name : command.queues) {
    // A failure is kept in result and the loop goes on; a later success does not reset it. With
    // "open a b" and a refused, b is still opened and the exit status is that of the failure.
    if (DWORD status = action.call(name.c_str(), Host(command)))
      result = Refused(command, QueueWhat(action.name, name), status);
    else
      Print("queue " + name + " " + action.done + "\n");
  }
  return result;
}

int AbortJobs(const Command& command) {
  const std::string& name = command.queues.front();
  if (DWORD status = BatchAbortQueueJobs(name.c_str(), command.restartable ? 1 : 0, Host(command)))
    return Refused(command, QueueWhat("abort the jobs of", name), status);
  Print("running jobs of queue " + name + " aborted\n");
  return tools::kExitSuccess;
}

int ServerShow(const Command& command) {
  BatchServerInfo server;
  if (DWORD status = BatchGetServer(Host(command), &server))
    return Refused(command, "read the server's configuration", status);
  if (command.json)
    PrintJson(ServerJson(server));
  else
    Print(ServerDetails(server));
  return tools::kExitSuccess;
}

int ServerSet(const Command& command) {
  BatchServerInfo server;
  if (DWORD status = BatchGetServer(Host(command), &server))
    return Refused(command, "read the server's configuration", status);
  // The configuration is sent back whole, so it starts from what the server has now and the
  // unnamed parts keep their values.
  BatchServerSettings settings = SettingsOf(server);
  ApplyChanges(command.server, &settings);
  if (DWORD status = BatchSetServer(settings, Host(command)))
    return Refused(command, "set the server's configuration", status);
  Print("server configuration set\n");
  return tools::kExitSuccess;
}

int DescriptorShow(const Command& command) {
  std::vector<BYTE> descriptor;
  // With --server there may be no queue operand, so queues[0] is touched only in the branch for a
  // queue, here and in the call below.
  const std::string what = command.serverTarget
                               ? "read the server's descriptor"
                               : "read the descriptor of queue " + tools::Quoted(command.queues[0]);
  DWORD status = command.serverTarget
                     ? BatchGetServerSecurity(Host(command), &descriptor)
                     : BatchGetQueueSecurity(command.queues[0].c_str(), Host(command), &descriptor);
  if (status) return Refused(command, what, status);
  // JSON is decided first, so --hex makes no difference together with --json.
  if (command.json) {
    PrintJson(DescriptorJson(descriptor));
    return tools::kExitSuccess;
  }
  std::string text, problem;
  if (command.hex) {
    Print(HexText(descriptor) + "\n");
  } else if (DescriptorText(descriptor, &text, &problem)) {
    Print(text + "\n");
  } else {
    // Unlike the listings, which fall back to hex, this counts as a failure; the bytes go into the
    // message so that they can still be seen.
    return tools::Failure("qadmin", what, problem + " (hex " + HexText(descriptor) + ")");
  }
  return tools::kExitSuccess;
}

int DescriptorSet(const Command& command) {
  const std::string what = command.serverTarget
                               ? "set the server's descriptor"
                               : "set the descriptor of queue " + tools::Quoted(command.queues[0]);
  // The descriptor is already in bytes: ParseCommand turns the text into them and reports a
  // malformed one as a usage problem before any call is made.
  DWORD status = command.serverTarget ? BatchSetServerSecurity(command.descriptor, Host(command))
                                      : BatchSetQueueSecurity(command.queues[0].c_str(),
                                                              command.descriptor, Host(command));
  if (status) return Refused(command, what, status);
  Print("descriptor set\n");
  return tools::kExitSuccess;
}

int Shutdown(const Command& command) {
  if (DWORD status = BatchShutdownServer(command.delaySeconds, Host(command)))
    return Refused(command, "shut the server down", status);
  // Success means that the server took the request, not that it has stopped; the delay may still
  // be running.
  Print("server shutdown asked for in " + std::to_string(command.delaySeconds) + " s\n");
  return tools::kExitSuccess;
}

}  // namespace

// Whether an attribute is named is told by the optional, not by its value. An empty description or
// an empty shell list (--no-shells) therefore overwrites what was there, while an unnamed one
// leaves it alone.
void ApplyChanges(const QueueChanges& c, BatchQueueSettings* s) {
  if (c.type) s->type = *c.type;
  if (c.description) s->description = *c.description;
  if (c.priority) s->priority = *c.priority;
  if (c.defaultPriority) s->defaultPriority = *c.defaultPriority;
  if (c.runPriorityLimit) s->runPriorityLimit = *c.runPriorityLimit;
  if (c.runLimit) s->runLimit = *c.runLimit;
  if (c.sizeLimit) s->sizeLimit = *c.sizeLimit;
  if (c.affinity) s->affinity = *c.affinity;
  if (c.shells) s->shells = *c.shells;
  if (c.defaultShell) s->defaultShell = *c.defaultShell;
  if (c.descriptor) s->descriptor = *c.descriptor;
}

// As for queues, an empty string is a value: --default-queue "" clears the default queue.
void ApplyChanges(const ServerChanges& c, BatchServerSettings* s) {
  if (c.debug) s->debug = *c.debug;
  if (c.defaultQueue) s->defaultQueue = *c.defaultQueue;
  if (c.accountFile) s->accountFile = *c.accountFile;
  if (c.descriptor) s->descriptor = *c.descriptor;
}

int Run(const Command& command) {
  switch (command.verb) {
    case Verb::kList:
      return List(command);
    case Verb::kShow:
      return Show(command);
    case Verb::kCreate:
      return Create(command);
    case Verb::kSet:
      return Set(command);
    case Verb::kAbortJobs:
      return AbortJobs(command);
    case Verb::kServerShow:
      return ServerShow(command);
    case Verb::kServerSet:
      return ServerSet(command);
    case Verb::kDescriptorShow:
      return DescriptorShow(command);
    case Verb::kDescriptorSet:
      return DescriptorSet(command);
    case Verb::kShutdown:
      return Shutdown(command);
    // Takes the verbs that work on a list of queues; EachQueue tells them apart.
    default:
      return EachQueue(command);
  }
}

}  // namespace qadmin
