// The arguments of the create-queue (10), change-queue (20) and set-configuration (23) requests
// read into plain settings, for handlers whose section counts (request/sections.h) and level have
// been checked. Pure functions of the request body.
//
// Create:            numbers type, priority, default priority, run priority limit, run limit,
//                    size limit, affinity, shell count; strings name, description, default
//                    shell, shell entries; blob descriptor.
// Change, level 1:   numbers level, priority; strings name, description.
// Change, level 2:   numbers level, then as a create from the priority on; strings and blob as
//                    a create.
// Set configuration: number debug mask; strings default queue, account file; blob descriptor.
#pragma once

#include "platform/types.h"
#include "qclient/admin_records.h"
#include "qclient/message_body.h"

// A create request's settings: every section figure of RequestSections(REQUEST_CREATE_QUEUE)
// must be there. The shell entries are as many as the shell count says and no more than the
// strings present; a null string reads as empty.
BatchQueueSettings ReadCreateQueue(const MessageBody& request);

// A change request's settings at its level (n[0], 1 or 2, with the figures of that level
// present). At level 1 only name, priority and description are read; the rest keep the
// defaults of BatchQueueSettings. `type` is not carried and stays the default.
BatchQueueSettings ReadSetQueue(const MessageBody& request);

// A set-configuration request's settings.
BatchServerSettings ReadSetServer(const MessageBody& request);
