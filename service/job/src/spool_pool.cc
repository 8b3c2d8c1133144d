// The pool of ready spool directories and files: a thread of its own keeps up to
// kReadyDirectories empty directories, each made with the service-only descriptor, and as many
// empty files in the pool folder beside the spool root (<root>.pool), which only the service may
// enter. A new job's directory is one of the directories renamed into the spool root, and its
// script one of the files renamed into that directory, so that a submission does not wait for
// the file system to allocate inodes. An entry leaves the pool only by that rename and never comes
// back; whatever the folder holds at start-up (left by an earlier run, or put there by anyone) is
// deleted with the folder, never handed out.
#include "spool_pool.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "job/spool.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"

namespace job {
namespace {

constexpr size_t kReadyDirectories = 64;
// The entries are spread over this many subfolders, in turn, so that taking one (a rename out of
// its folder, which locks the folder) seldom waits for the filler making the next (which holds
// the lock of the folder it makes it in for as long as the file system searches for an inode).
constexpr unsigned kSubfolders = 8;
// The filler is woken when the pool has fallen to this many (not at every take).
constexpr size_t kRefillMark = kReadyDirectories / 2;

struct Pool {
  std::mutex lock;  // guards everything below
  std::condition_variable wanted;
  std::string folder;  // empty while no pool runs
  std::vector<std::string> directories;
  std::vector<std::string> files;
  unsigned long next = 0;  // the number of the next name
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
    const bool directory = pool.directories.size() < kReadyDirectories;
    if (!directory && pool.files.size() >= kReadyDirectories) {
      pool.wanted.wait(guard);
      continue;
    }
    const unsigned long number = pool.next++;
    std::string path = pool.folder + "\\" + std::to_string(number % kSubfolders) +
                       (directory ? "\\READY" : "\\FILE") + std::to_string(number);
    guard.unlock();
    bool made = directory ? MakePrivateDirectory(path) : MakeEmptyFile(path);
    DWORD error = GetLastError();
    guard.lock();
    if (made)
      (directory ? pool.directories : pool.files).push_back(std::move(path));
    else if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS && !pool.stopping)
      pool.wanted.wait(guard);  // the file system refuses: try again at the next take
  }
}

// Renames the last ready entry of `entries` to `path`; TakeReadyDirectory's results.
bool Take(Pool& pool, std::vector<std::string> Pool::*entries, const std::string& path) {
  std::string ready;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    std::vector<std::string>& list = pool.*entries;
    if (list.empty()) return platform::Fail(ERROR_NO_MORE_ITEMS);
    ready = std::move(list.back());
    list.pop_back();
    wake = list.size() <= kRefillMark;
  }
  if (wake) pool.wanted.notify_one();
  if (MoveFileA(ready.c_str(), path.c_str())) return true;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (!pool.folder.empty() && ready.rfind(pool.folder + "\\", 0) == 0)
      (pool.*entries).push_back(std::move(ready));
  } else if (entries == &Pool::directories) {
    RemoveDirectoryA(ready.c_str());
  } else {
    DeleteFileA(ready.c_str());
  }
  SetLastError(error);
  return false;
}

}  // namespace

BOOL StartSpoolPool(const std::string& root) {
  if (root.empty()) return platform::Fail(ERROR_INVALID_PARAMETER);
  Pool& pool = ThePool();
  StopSpoolPool();
  const std::string folder = root + ".pool";
  DeleteDirectoryTree(folder + "\\");
  if (!MakePrivateDirectory(folder)) return FALSE;
  for (unsigned i = 0; i < kSubfolders; ++i)
    if (!MakePrivateDirectory(folder + "\\" + std::to_string(i))) return FALSE;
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
  pool.directories.clear();
  pool.files.clear();
  pool.folder.clear();
}

bool TakeReadyDirectory(const std::string& path) {
  return Take(ThePool(), &Pool::directories, path);
}

bool TakeReadyFile(const std::string& path) { return Take(ThePool(), &Pool::files, path); }

}  // namespace job
