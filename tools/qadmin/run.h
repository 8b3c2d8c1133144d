// Carrying out a parsed qadmin command against the batch server: the qclient calls, the output
// on standard output, and a failure line for every refused or failed call.
#pragma once

#include "command_line.h"

namespace qadmin {

// Returns the exit status: 0, or 1 when any call failed (a command on several queues goes on
// with the others after a failure).
int Run(const Command& command);

// Applies the named changes to settings read from the server (or to the defaults of a create).
void ApplyChanges(const QueueChanges& changes, BatchQueueSettings* settings);
void ApplyChanges(const ServerChanges& changes, BatchServerSettings* settings);

}  // namespace qadmin
