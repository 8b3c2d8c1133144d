// Window stations and desktops: per process one of each, objects that hold a private descriptor
// (made from the process token's defaults at first use) and nothing else.
#include "platform/winsta.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "core/kernel_object.h"
#include "core/thread_state.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/token.h"
#include "security/token_internal.h"

namespace platform {
namespace {

// Hands out handles to one window station and one desktop per process and lets callers read or
// change their security descriptors. ProcessHandle builds each object on first request under the
// registry lock, which also guards the stored handle; the security calls look a handle up again
// and work on the descriptor under the object's own lock. No function here holds both locks at
// once. The close calls compare against the stored handle, so that the process's own one stays
// open.
const GENERIC_MAPPING kStationMapping = {
    STANDARD_RIGHTS_READ | WINSTA_ENUMDESKTOPS | WINSTA_ENUMERATE | WINSTA_READATTRIBUTES |
        WINSTA_READSCREEN,
    STANDARD_RIGHTS_WRITE | WINSTA_ACCESSCLIPBOARD | WINSTA_CREATEDESKTOP | WINSTA_WRITEATTRIBUTES,
    STANDARD_RIGHTS_EXECUTE | WINSTA_ACCESSGLOBALATOMS | WINSTA_EXITWINDOWS,
    STANDARD_RIGHTS_REQUIRED | WINSTA_ALL_ACCESS,
};

const GENERIC_MAPPING kDesktopMapping = {
    STANDARD_RIGHTS_READ | DESKTOP_READOBJECTS | DESKTOP_ENUMERATE,
    STANDARD_RIGHTS_WRITE | DESKTOP_WRITEOBJECTS | DESKTOP_CREATEWINDOW | DESKTOP_CREATEMENU |
        DESKTOP_HOOKCONTROL | DESKTOP_JOURNALRECORD | DESKTOP_JOURNALPLAYBACK,
    STANDARD_RIGHTS_EXECUTE | DESKTOP_SWITCHDESKTOP,
    STANDARD_RIGHTS_REQUIRED | 0x01FFu,
};

class UserObject : public KernelObject {
 public:
  UserObject(bool station, const GENERIC_MAPPING& mapping) : station(station), mapping(mapping) {}
  // Runs for neither of the process's two objects: ProcessHandle keeps a shared_ptr to each that
  // is never deleted.
  ~UserObject() override { DestroyPrivateObjectSecurity(&sd); }

  const bool station;
  // A copy for each object, because the security calls take a non-const pointer and the tables
  // above are const.
  GENERIC_MAPPING mapping;
  std::mutex lock;
  PSECURITY_DESCRIPTOR sd = nullptr;  // guarded by lock
  HANDLE handle = nullptr;            // the process's handle, guarded by the registry's lock
};

// The token whose defaults and rights apply to the caller: the thread's, else the process's.
HANDLE OpenCallerToken() {
  // TRUE opens the thread's token with the process's rights, so an impersonated client needs no
  // access to its own token. The caller owns the returned handle and must close it.
  HANDLE token = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return token;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return token;
  return nullptr;
}

// Uses the process token even when the first caller impersonates, so the defaults do not depend on
// which thread asks first. If the token cannot be opened, sd stays null and the security calls
// answer ERROR_NO_SECURITY_ON_OBJECT. Writing sd without the object's lock is fine here: no other
// thread can reach the object yet.
std::shared_ptr<UserObject> MakeObject(bool station) {
  auto object = std::make_shared<UserObject>(station, station ? kStationMapping : kDesktopMapping);
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    CreatePrivateObjectSecurity(nullptr, nullptr, &object->sd, TRUE, token, &object->mapping);
    CloseHandle(token);
  }
  return object;
}

std::mutex& RegistryLock() {
  // Never deleted, so it stays usable while static objects are being destroyed at exit.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// The process's object and a live handle to it (handed out again if someone closed the last one).
HANDLE ProcessHandle(bool station) {
  static std::shared_ptr<UserObject>* objects[2] = {nullptr, nullptr};
  std::lock_guard<std::mutex> guard(RegistryLock());
  auto*& slot = objects[station ? 0 : 1];
  if (!slot) slot = new std::shared_ptr<UserObject>(MakeObject(station));
  UserObject& object = **slot;
  // Comparing the object, not just testing for a live handle, also catches a value that was closed
  // and then given to something else. If InsertHandle yields null, the next call tries again.
  if (!object.handle || LookupHandle(object.handle) != *slot) object.handle = InsertHandle(*slot);
  return object.handle;
}

bool IsProcessHandle(HANDLE handle, const UserObject& object) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  return object.handle == handle;
}

BOOL CloseUserObject(HANDLE handle, bool station) {
  // The station flag keeps the kinds apart: a desktop handle passed to CloseWindowStation gets
  // ERROR_INVALID_HANDLE. Only the stored handle is refused as busy; another handle to the same
  // object closes normally.
  auto object = LookupHandleAs<UserObject>(handle);
  if (!object || object->station != station) return Fail(ERROR_INVALID_HANDLE);
  if (IsProcessHandle(handle, *object)) return Fail(ERROR_BUSY);
  return CloseHandle(handle);
}

}  // namespace
}  // namespace platform

HWINSTA GetProcessWindowStation() { return platform::ProcessHandle(true); }

HDESK GetThreadDesktop(DWORD thread_id) {
  // The id is only validated; every live thread gets the same desktop.
  if (thread_id == 0 || !platform::IsLiveThreadId(thread_id)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return platform::ProcessHandle(false);
}

BOOL GetUserObjectSecurity(HANDLE handle, PSECURITY_INFORMATION information,
                           PSECURITY_DESCRIPTOR sd, DWORD length, LPDWORD needed) {
  if (!information || !needed) return platform::Fail(ERROR_INVALID_PARAMETER);
  auto object = platform::LookupHandleAs<platform::UserObject>(handle);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> guard(object->lock);
  if (!object->sd) return platform::Fail(ERROR_NO_SECURITY_ON_OBJECT);
  return GetPrivateObjectSecurity(object->sd, *information, sd, length, needed);
}

BOOL SetUserObjectSecurity(HANDLE handle, PSECURITY_INFORMATION information,
                           PSECURITY_DESCRIPTOR sd) {
  if (!information) return platform::Fail(ERROR_INVALID_PARAMETER);
  auto object = platform::LookupHandleAs<platform::UserObject>(handle);
  if (!object) return FALSE;
  HANDLE token = platform::OpenCallerToken();
  std::lock_guard<std::mutex> guard(object->lock);
  // The descriptor goes in by address because the call may replace it with a new allocation, so no
  // pointer to it may be kept once the lock is released.
  BOOL ok = object->sd
                ? SetPrivateObjectSecurity(*information, sd, &object->sd, &object->mapping, token)
                : platform::Fail(ERROR_NO_SECURITY_ON_OBJECT);
  if (token) {
    // CloseHandle may change the last error, and the caller must see the one from the descriptor
    // call.
    DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
  }
  return ok;
}

BOOL CloseWindowStation(HWINSTA station) { return platform::CloseUserObject(station, true); }

BOOL CloseDesktop(HDESK desktop) { return platform::CloseUserObject(desktop, false); }
