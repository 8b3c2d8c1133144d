// Private: the gate every scheduling routine run on a thread of its own passes (end-of-job
// routines, job timers), so that shutdown can close it and wait until none is inside.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/types.h"

namespace scheduling {

class RoutineGate {
 public:
  // False once the gate is closed (the routine must then do nothing but free its context).
  bool Enter();
  void Leave();
  void Open();
  // Refuses further entries and waits until every routine inside has left.
  void Close();
  DWORD inside();

 private:
  std::mutex lock_;
  std::condition_variable left_;
  DWORD inside_ = 0;
  bool open_ = false;
};

RoutineGate& Gate();

// Inside the gate for its lifetime, when it could enter.
class InsideGate {
 public:
  InsideGate() : entered_(Gate().Enter()) {}
  ~InsideGate() {
    if (entered_) Gate().Leave();
  }
  InsideGate(const InsideGate&) = delete;
  InsideGate& operator=(const InsideGate&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace scheduling
