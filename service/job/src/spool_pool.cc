// The pool of ready spool directories: a thread of its own keeps up to kReadyDirectories empty
// directories, each made with the service-only descriptor, in the pool folder beside the spool
// root (<root>.pool), and a new job's directory is one of them renamed into the spool root, so
// that a submission does not wait for the file system to allocate a directory. A directory leaves
// the pool only by that rename and never comes back; whatever the folder holds at start-up (left
// by an earlier run, or put there by anyone) is deleted with the folder, never handed out.
#include "spool_pool.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "job/spool.h"
#include "platform/error.h"
#include "platform/file.h"

namespace job {
namespace {

constexpr size_t kReadyDirectories = 64;
// The filler is woken when the pool has fallen to this many (not at every take).
constexpr size_t kRefillMark = kReadyDirectories / 2;

struct Pool {
  std::mutex lock;  // guards everything below
  std::condition_variable wanted;
  std::string folder;  // empty while no pool runs
  std::vector<std::string> ready;
  unsigned long next = 0;  // the number of the next directory's name
  bool stopping = false;
  std::thread filler;
};

// Never destroyed: a pool still running when the process ends is no reason to abort it.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

void Fill(Pool& pool) {
  std::unique_lock<std::mutex> guard(pool.lock);
  while (!pool.stopping) {
    if (pool.ready.size() >= kReadyDirectories) {
      pool.wanted.wait(guard);
      continue;
    }
    std::string path = pool.folder + "\\READY" + std::to_string(pool.next++);
    guard.unlock();
    bool made = MakePrivateDirectory(path);
    DWORD error = GetLastError();
    guard.lock();
    if (made)
      pool.ready.push_back(std::move(path));
    else if (error != ERROR_ALREADY_EXISTS && !pool.stopping)
      pool.wanted.wait(guard);  // the file system refuses: try again at the next take
  }
}

}  // namespace

BOOL StartSpoolPool(const std::string& root) {
  if (root.empty()) return platform::Fail(ERROR_INVALID_PARAMETER);
  Pool& pool = ThePool();
  StopSpoolPool();
  const std::string folder = root + ".pool";
  DeleteDirectoryTree(folder + "\\");
  if (!MakePrivateDirectory(folder)) return FALSE;
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.folder = folder;
  pool.stopping = false;
  pool.filler = std::thread(Fill, std::ref(pool));
  return TRUE;
}

void StopSpoolPool() {
  Pool& pool = ThePool();
  std::thread filler;
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.stopping = true;
    filler.swap(pool.filler);
  }
  pool.wanted.notify_all();
  if (filler.joinable()) filler.join();
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.ready.clear();
  pool.folder.clear();
}

bool TakeReadyDirectory(const std::string& path) {
  Pool& pool = ThePool();
  std::string ready;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (pool.ready.empty()) return platform::Fail(ERROR_NO_MORE_ITEMS);
    ready = std::move(pool.ready.back());
    pool.ready.pop_back();
    wake = pool.ready.size() <= kRefillMark;
  }
  if (wake) pool.wanted.notify_one();
  if (MoveFileA(ready.c_str(), path.c_str())) return true;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (!pool.folder.empty() && ready.rfind(pool.folder + "\\", 0) == 0)
      pool.ready.push_back(std::move(ready));
  } else {
    RemoveDirectoryA(ready.c_str());
  }
  SetLastError(error);
  return false;
}

}  // namespace job
