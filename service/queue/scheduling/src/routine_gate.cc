// The gate of the scheduling routines that run on threads of their own (see routine_gate.h).
#include "routine_gate.h"

namespace scheduling {

bool RoutineGate::Enter() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!open_) return false;
  ++inside_;
  return true;
}

void RoutineGate::Leave() {
  std::lock_guard<std::mutex> hold(lock_);
  if (--inside_ == 0) left_.notify_all();
}

void RoutineGate::Open() {
  std::lock_guard<std::mutex> hold(lock_);
  open_ = true;
}

void RoutineGate::Close() {
  std::unique_lock<std::mutex> hold(lock_);
  open_ = false;
  left_.wait(hold, [this] { return inside_ == 0; });
}

DWORD RoutineGate::inside() {
  std::lock_guard<std::mutex> hold(lock_);
  return inside_;
}

RoutineGate& Gate() {
  static RoutineGate gate;
  return gate;
}

}  // namespace scheduling
