// Allocation failure stays inside the platform: an entry point whose allocation fails returns its
// failure with ERROR_NOT_ENOUGH_MEMORY, and throws nothing. The test binary replaces operator new
// with one that passes every request to malloc, except that, while a thread has armed it, the n-th
// allocation of that thread throws std::bad_alloc. Each entry point is called with n = 1, 2, ...
// until a call needs fewer than n allocations, so every allocation it makes fails once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/token.h"
#include "testing/test_instance.h"

namespace {

thread_local long t_fail_at = 0;  // 0: not armed
thread_local long t_seen = 0;     // allocations of this thread since it was armed

void* Allocate(std::size_t size) {
  if (t_fail_at && ++t_seen == t_fail_at) throw std::bad_alloc();
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}

}  // namespace

// Every form of new and delete that does not take an alignment, so that each pair meets.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept {
  return operator new(size, nothrow);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

// Arms the calling thread's n-th allocation from now to fail, for the life of the object.
class FailingAllocation {
 public:
  explicit FailingAllocation(long n) {
    t_seen = 0;
    t_fail_at = n;
  }
  ~FailingAllocation() { t_fail_at = 0; }
  // Whether the armed allocation came (and failed).
  bool Came() const { return t_seen >= t_fail_at; }
};

DWORD WINAPI Nothing(LPVOID) { return 0; }

// One entry point: makes something and gives ERROR_SUCCESS, or the error it failed with (the last
// error; a registry call's result); undoes what it made.
struct EntryPoint {
  const char* name;
  std::function<DWORD()> make;
  std::function<void()> undo;
};

DWORD Result(bool ok) { return ok ? ERROR_SUCCESS : GetLastError(); }

TEST(OutOfMemory, EveryFailedAllocationOfAnEntryPointIsItsFailure) {
  platform_test::TemporaryInstance instance;
  HANDLE made = nullptr;
  HKEY key = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  GENERIC_MAPPING mapping = {0x1, 0x2, 0x8, 0xB};
  HANDLE process_token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &process_token));
  auto close_made = [&] {
    CloseHandle(made);
    made = nullptr;
  };
  EntryPoint entry_points[] = {
      {"CreateEventA", [&] { return Result(made = CreateEventA(nullptr, TRUE, FALSE, nullptr)); },
       close_made},
      {"CreateThread",
       [&] { return Result(made = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr)); },
       [&] {
         WaitForSingleObject(made, INFINITE);
         close_made();
       }},
      {"DuplicateHandle",
       [&] {
         return Result(DuplicateHandle(GetCurrentProcess(), process_token, GetCurrentProcess(),
                                       &made, 0, FALSE, DUPLICATE_SAME_ACCESS));
       },
       close_made},
      {"OpenProcessToken",
       [&] { return Result(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &made)); },
       close_made},
      {"DuplicateTokenEx",
       [&] {
         return Result(DuplicateTokenEx(process_token, TOKEN_ALL_ACCESS, nullptr,
                                        SecurityImpersonation, TokenImpersonation, &made));
       },
       close_made},
      {"ImpersonateSelf", [&] { return Result(ImpersonateSelf(SecurityImpersonation)); },
       [&] { RevertToSelf(); }},
      {"CreatePrivateObjectSecurity",
       [&] {
         return Result(CreatePrivateObjectSecurity(nullptr, nullptr, &descriptor, TRUE,
                                                   process_token, &mapping));
       },
       [&] { DestroyPrivateObjectSecurity(&descriptor); }},
      {"RegCreateKeyExA",
       [&] {
         return static_cast<DWORD>(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\OutOfMemory", 0,
                                                   nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                                   nullptr));
       },
       [&] { RegCloseKey(key); }},
      {"RegOpenKeyExA",
       [&] {
         return static_cast<DWORD>(
             RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\OutOfMemory", 0, KEY_READ, &key));
       },
       [&] { RegCloseKey(key); }},
      {"RegisterEventSourceA", [&] { return Result(made = RegisterEventSourceA(nullptr, "Test")); },
       [&] { DeregisterEventSource(made); }},
      {"OpenEventLogA", [&] { return Result(made = OpenEventLogA(nullptr, "Application")); },
       [&] { CloseEventLog(made); }},
  };
  for (const EntryPoint& entry : entry_points) {
    SCOPED_TRACE(entry.name);
    ASSERT_EQ(entry.make(), static_cast<DWORD>(ERROR_SUCCESS)) << "unarmed";  // lazy state made
    entry.undo();
    int failures = 0;
    for (long n = 1;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      DWORD error;
      bool came;
      SetLastError(ERROR_SUCCESS);
      {
        FailingAllocation failing(n);
        error = entry.make();
        came = failing.Came();
      }
      if (error == ERROR_SUCCESS) entry.undo();
      if (!came) {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
        break;
      }
      if (error != ERROR_SUCCESS) {
        ++failures;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
      }
      ASSERT_LT(n, 1000) << "the entry point never stops allocating";
    }
    EXPECT_GT(failures, 0) << "no allocation of the entry point failed it";
  }
  CloseHandle(process_token);
}

}  // namespace
