// Threads: CreateThread runs a std::thread behind a thread object that is signalled when the
// thread ends; threads that started elsewhere get their object on first need.
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "kernel_object.h"
#include "platform/error.h"
#include "thread_state.h"

namespace platform {
namespace {

thread_local std::shared_ptr<ThreadObject> t_current;

}  // namespace

std::shared_ptr<ThreadObject> CurrentThreadObject() {
  if (!t_current) {
    t_current = std::make_shared<ThreadObject>();
    t_current->thread_id = static_cast<DWORD>(syscall(SYS_gettid));
  }
  return t_current;
}

}  // namespace platform
