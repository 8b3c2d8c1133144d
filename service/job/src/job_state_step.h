// Private: one step of a job's state under the list lock of its queue (or, for a job without a
// queue, the job's own state lock). The queue is found before the lock is taken and held by
// shared ownership for the step.
#pragma once

#include <memory>
#include <string>

#include "job/batch_job.h"
#include "queue/batch_queue.h"
#include "queue/queue_set.h"

class JobStateStep {
 public:
  explicit JobStateStep(BatchJob& job) : job_(job) {
    DWORD error = GetLastError();
    // A move between queues changes the job's queue under the list locks of both: once the lock
    // is held, the job must still name the queue it was taken for, else the step begins again.
    for (;;) {
      std::string name = job.queue();
      queue_ = FindQueue(name.c_str());
      if (!queue_) break;
      queue_->LockLists();
      if (job.queue() == name) break;
      queue_->UnlockLists();
    }
    SetLastError(error);
    if (!queue_) EnterCriticalSection(&job_.own_state_lock_);
  }
  ~JobStateStep() {
    if (queue_)
      queue_->UnlockLists();
    else
      LeaveCriticalSection(&job_.own_state_lock_);
  }
  JobStateStep(const JobStateStep&) = delete;
  JobStateStep& operator=(const JobStateStep&) = delete;

  BatchQueue* queue() const { return queue_.get(); }

 private:
  BatchJob& job_;
  std::shared_ptr<BatchQueue> queue_;
};
