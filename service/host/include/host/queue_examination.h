// Asking for a queue to be examined: the queue's name is put on the timer list, due at once, for
// the examination routine that queue scheduling registers at start-up, to run on the main-loop
// thread. Every subsystem that changes what a queue may run asks through here.
#pragma once

#include "platform/types.h"
#include "sched/timer_list.h"

// Set once at start-up by queue scheduling; its context is a text context with the queue's name.
void SetQueueExaminationRoutine(sched::ActionRoutine routine);

// Puts the examination of `queue_name` on the timer list. FALSE while no routine is registered
// (BATCH_ERR_NOT_SUPPORTED), without a server, or when memory is short.
BOOL RequestQueueExamination(const char* queue_name);
