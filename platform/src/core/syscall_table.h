// Private: the platform's one table of system calls. The platform reaches the operating system
// (and SQLite's open, prepare, step and exec) only through the entries here: each entry is a name
// and a function pointer, and the inline wrappers below call through it. A test can make the n-th
// call of an entry fail with a chosen errno (or SQLite result code) through platform/test_faults.h;
// while no fault is armed a call costs one relaxed atomic load more than the direct call.
#pragma once

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <type_traits>

// Declared at global scope, outside the namespace below, so that they name the libraries' own
// types. Pointers to them are all this header needs, which keeps the SQLite and PAM headers out of
// its includers.
struct sqlite3;
struct sqlite3_stmt;
struct pam_handle;
struct pam_conv;

namespace platform::sys {

// The entries: name, function type. The name is the one tests arm faults by.
#define PLATFORM_SYSCALL_TABLE(X)                                                                \
  X(open, int(const char*, int, ...))                                                            \
  X(close, int(int))                                                                             \
  X(read, ssize_t(int, void*, size_t))                                                           \
  X(write, ssize_t(int, const void*, size_t))                                                    \
  X(pread, ssize_t(int, void*, size_t, off_t))                                                   \
  X(pwrite, ssize_t(int, const void*, size_t, off_t))                                            \
  X(fsync, int(int))                                                                             \
  X(ftruncate, int(int, off_t))                                                                  \
  X(truncate, int(const char*, off_t))                                                           \
  X(lseek, off_t(int, off_t, int))                                                               \
  X(fstat, int(int, struct stat*))                                                               \
  X(stat, int(const char*, struct stat*))                                                        \
  X(lstat, int(const char*, struct stat*))                                                       \
  X(fcntl, int(int, int, ...))                                                                   \
  X(rename, int(const char*, const char*))                                                       \
  X(renameat2, int(int, const char*, int, const char*, unsigned))                                \
  X(unlink, int(const char*))                                                                    \
  X(mkdir, int(const char*, mode_t))                                                             \
  X(rmdir, int(const char*))                                                                     \
  X(chmod, int(const char*, mode_t))                                                             \
  X(fchmod, int(int, mode_t))                                                                    \
  X(fchown, int(int, uid_t, gid_t))                                                              \
  X(socket, int(int, int, int))                                                                  \
  X(socketpair, int(int, int, int, int*))                                                        \
  X(bind, int(int, const struct sockaddr*, socklen_t))                                           \
  X(listen, int(int, int))                                                                       \
  X(accept4, int(int, struct sockaddr*, socklen_t*, int))                                        \
  X(connect, int(int, const struct sockaddr*, socklen_t))                                        \
  X(send, ssize_t(int, const void*, size_t, int))                                                \
  X(recv, ssize_t(int, void*, size_t, int))                                                      \
  X(sendmsg, ssize_t(int, const struct msghdr*, int))                                            \
  X(recvmsg, ssize_t(int, struct msghdr*, int))                                                  \
  X(shutdown, int(int, int))                                                                     \
  X(poll, int(struct pollfd*, nfds_t, int))                                                      \
  X(epoll_create1, int(int))                                                                     \
  X(epoll_ctl, int(int, int, int, struct epoll_event*))                                          \
  X(epoll_wait, int(int, struct epoll_event*, int, int))                                         \
  X(eventfd, int(unsigned, int))                                                                 \
  X(signalfd, int(int, const sigset_t*, int))                                                    \
  X(inotify_init1, int(int))                                                                     \
  X(inotify_add_watch, int(int, const char*, uint32_t))                                          \
  X(memfd_create, int(const char*, unsigned))                                                    \
  X(mmap, void*(void*, size_t, int, int, int, off_t))                                            \
  X(munmap, int(void*, size_t))                                                                  \
  X(futimens, int(int, const struct timespec*))                                                  \
  X(opendir, DIR*(const char*))                                                                  \
  X(getcwd, char*(char*, size_t))                                                                \
  X(access, int(const char*, int))                                                               \
  X(faccessat, int(int, const char*, int, int))                                                  \
  X(getsockopt, int(int, int, int, void*, socklen_t*))                                           \
  X(setsockopt, int(int, int, int, const void*, socklen_t))                                      \
  X(getsockname, int(int, struct sockaddr*, socklen_t*))                                         \
  X(gethostname, int(char*, size_t))                                                             \
  X(getaddrinfo, int(const char*, const char*, const struct addrinfo*, struct addrinfo**))       \
  X(fork, pid_t())                                                                               \
  X(execve, int(const char*, char* const*, char* const*))                                        \
  X(waitpid, pid_t(pid_t, int*, int))                                                            \
  X(pipe2, int(int*, int))                                                                       \
  X(dup2, int(int, int))                                                                         \
  X(chdir, int(const char*))                                                                     \
  X(kill, int(pid_t, int))                                                                       \
  X(clone, int(int (*)(void*), void*, int, void*, ...))                                          \
  X(wait4, pid_t(pid_t, int*, int, struct rusage*))                                              \
  X(pidfd_open, int(pid_t, unsigned))                                                            \
  X(pidfd_send_signal, int(int, int, siginfo_t*, unsigned))                                      \
  X(setgroups, int(size_t, const gid_t*))                                                        \
  X(setresgid, int(gid_t, gid_t, gid_t))                                                         \
  X(setresuid, int(uid_t, uid_t, uid_t))                                                         \
  X(sched_getaffinity, int(pid_t, size_t, cpu_set_t*))                                           \
  X(sched_setaffinity, int(pid_t, size_t, const cpu_set_t*))                                     \
  X(getrusage, int(int, struct rusage*))                                                         \
  X(getrandom, ssize_t(void*, size_t, unsigned))                                                 \
  X(pam_start, int(const char*, const char*, const struct pam_conv*, struct pam_handle**))       \
  X(pam_authenticate, int(struct pam_handle*, int))                                              \
  X(pam_acct_mgmt, int(struct pam_handle*, int))                                                 \
  X(sqlite3_open_v2, int(const char*, sqlite3**, int, const char*))                              \
  X(sqlite3_prepare_v2, int(sqlite3*, const char*, int, sqlite3_stmt**, const char**))           \
  X(sqlite3_prepare_v3, int(sqlite3*, const char*, int, unsigned, sqlite3_stmt**, const char**)) \
  X(sqlite3_step, int(sqlite3_stmt*))                                                            \
  X(sqlite3_exec, int(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**))

// One enumerator per entry in table order, counted from zero: open is 0, close 1, read 2. The
// value indexes the arrays of names and faults in syscall_table.cc, and kCount, coming last, is
// their size. Those arrays expand the same list, so an entry added to the list reaches all of them
// at once.
enum class Call : int {
#define PLATFORM_SYSCALL_ENUM(name, type) name,
  PLATFORM_SYSCALL_TABLE(PLATFORM_SYSCALL_ENUM)
#undef PLATFORM_SYSCALL_ENUM
      kCount
};

// F is a plain function type as written in the list, variadic ones included, and add_pointer_t
// turns it into the pointer that is called. Keeping the exact type lets the compiler check each
// wrapper's arguments as it would for a direct call.
template <typename F>
struct Entry {
  const char* name;
  std::add_pointer_t<F> call;
};

// The fields follow the list's order, which kTable's initializer relies on because it fills them
// by position from the same list. The initializer takes the address of the global function of each
// name, so a signature in the list that does not fit the real function fails to compile.
struct Table {
// Once a field is called stat, the bare word no longer names the type. The list therefore writes
// `struct stat` in its signatures, and a new entry needs the same care wherever a function and a
// struct share a name.
#define PLATFORM_SYSCALL_FIELD(name, type) Entry<type> name;
  PLATFORM_SYSCALL_TABLE(PLATFORM_SYSCALL_FIELD)
#undef PLATFORM_SYSCALL_FIELD
};

// The real functions. Code between fork and exec calls through it directly (`kTable.close.call`),
// which takes no lock and injects nothing: async-signal-safe.
extern const Table kTable;

// Set while any fault is armed.
extern std::atomic<bool> g_faults_armed;

// What a call works on, for faults limited to the files whose path holds a text: the path it
// names, the descriptor it uses or the SQLite connection or statement (whose database file
// counts). A call on none of these (a socket call, say) is never such a fault's.
struct Subject {
  // PathOf in syscall_table.cc takes the first that is set, in the order path, statement, db, fd.
  // The path is compared as the caller wrote it, so a relative one matches only on the text it
  // contains, while a descriptor is resolved through /proc/self/fd.
  const char* path = nullptr;
  // The default is -1 rather than 0, because 0 is a valid descriptor and would be looked up.
  int fd = -1;
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
};

// Whether this call of `call` on `subject` is to fail; *error receives the errno or SQLite result
// code.
bool TakeFault(Call call, int* error, const Subject& subject);

// The flag is tested first, so an unarmed process never takes the fault lock or looks up a path.
// Relaxed order is enough because the fault's details are read under that lock; a call racing with
// the arming may just miss it. *error is written only when the result is true, so callers must not
// read it otherwise. A fault that stalls sleeps inside TakeFault and then yields false, after
// which the real call goes ahead.
inline bool Faulted(Call call, int* error, const Subject& subject = {}) {
  return g_faults_armed.load(std::memory_order_relaxed) && TakeFault(call, error, subject);
}
// The pointer is kept, not the text, so the subject must not outlive the call it describes. A null
// path leaves the subject empty.
inline Subject OnPath(const char* path) { return Subject{path, -1, nullptr, nullptr}; }
inline Subject OnFd(int fd) { return Subject{nullptr, fd, nullptr, nullptr}; }

// The wrappers: each fails as its function does (-1 or MAP_FAILED with errno; an SQLite result
// code) when a fault is injected, and otherwise calls through the table.
#define PLATFORM_ERRNO_CALL_ON(entry, subject, failure, ...) \
  int error_;                                                \
  if (Faulted(Call::entry, &error_, subject)) {              \
    errno = error_;                                          \
    return failure;                                          \
  }                                                          \
  return kTable.entry.call(__VA_ARGS__)
// For calls that are given no subject. A fault armed with a path lets these through without using
// up its count, whereas a fault armed without one meets them as usual.
#define PLATFORM_ERRNO_CALL(entry, failure, ...) \
  PLATFORM_ERRNO_CALL_ON(entry, Subject{}, failure, __VA_ARGS__)
// The path serves twice, as the fault's subject and as the first argument of the real call.
// `##__VA_ARGS__` drops the comma before it when nothing follows, as in Unlink and Rmdir, which
// pass the path alone.
#define PLATFORM_PATH_CALL(entry, failure, path, ...) \
  PLATFORM_ERRNO_CALL_ON(entry, OnPath(path), failure, path, ##__VA_ARGS__)
// As for paths, the descriptor is both subject and first argument. It is turned into a path only
// when the armed fault is limited to one, so other faults do not pay for the readlink.
#define PLATFORM_FD_CALL(entry, failure, fd, ...) \
  PLATFORM_ERRNO_CALL_ON(entry, OnFd(fd), failure, fd, ##__VA_ARGS__)

// The mode is always handed on, though open looks at it only when the flags can create a file. A
// caller that creates one must pass it, since the default of 0 would give the new file no
// permission bits.
inline int Open(const char* path, int flags, mode_t mode = 0) {
  PLATFORM_PATH_CALL(open, -1, path, flags, mode);
}
// An injected failure returns before the real close, so the descriptor stays open and still
// belongs to the process. A test that arms this entry and then counts descriptors has to allow for
// that.
inline int Close(int fd) { PLATFORM_FD_CALL(close, -1, fd); }
inline ssize_t Read(int fd, void* buffer, size_t size) {
  PLATFORM_FD_CALL(read, -1, fd, buffer, size);
}
// An injected failure writes nothing and leaves the file position alone. Faults stand for whole
// calls: they can produce an error such as EINTR or ENOSPC, but not a short count.
inline ssize_t Write(int fd, const void* buffer, size_t size) {
  PLATFORM_FD_CALL(write, -1, fd, buffer, size);
}
inline ssize_t Pread(int fd, void* buffer, size_t size, off_t offset) {
  PLATFORM_FD_CALL(pread, -1, fd, buffer, size, offset);
}
inline ssize_t Pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  PLATFORM_FD_CALL(pwrite, -1, fd, buffer, size, offset);
}
// When a fault is injected nothing has been flushed, but data written earlier is still in the
// file. Callers therefore see the new contents together with the error.
inline int Fsync(int fd) { PLATFORM_FD_CALL(fsync, -1, fd); }
inline int Ftruncate(int fd, off_t size) { PLATFORM_FD_CALL(ftruncate, -1, fd, size); }
inline int Truncate(const char* path, off_t size) { PLATFORM_PATH_CALL(truncate, -1, path, size); }
// The failure value -1 is converted to off_t, so callers compare the result with -1 and not with a
// particular integer width.
inline off_t Lseek(int fd, off_t offset, int whence) {
  PLATFORM_FD_CALL(lseek, -1, fd, offset, whence);
}
inline int Fstat(int fd, struct stat* st) { PLATFORM_FD_CALL(fstat, -1, fd, st); }
inline ssize_t Getrandom(void* buffer, size_t size, unsigned flags) {
  PLATFORM_ERRNO_CALL(getrandom, -1, buffer, size, flags);
}
inline int Stat(const char* path, struct stat* st) { PLATFORM_PATH_CALL(stat, -1, path, st); }
inline int Lstat(const char* path, struct stat* st) { PLATFORM_PATH_CALL(lstat, -1, path, st); }
// fcntl is variadic, so the type of its third argument must be right at the call. This overload
// serves commands that take an int or nothing, for which the 0 is passed and ignored; the next one
// serves those that take a pointer, such as a struct flock for locks.
inline int Fcntl(int fd, int command, int argument = 0) {
  PLATFORM_ERRNO_CALL(fcntl, -1, fd, command, argument);
}
// Passing a pointer picks this overload, and so does nullptr, while a literal 0 picks the int one.
// Both count against the same fcntl fault.
inline int Fcntl(int fd, int command, void* argument) {
  PLATFORM_ERRNO_CALL(fcntl, -1, fd, command, argument);
}
// A fault limited to a path is matched against `from` here, unlike Renameat2 below, which goes by
// the target. When a file is written under a temporary name and then renamed, the fault's text has
// to occur in the temporary name.
inline int Rename(const char* from, const char* to) { PLATFORM_PATH_CALL(rename, -1, from, to); }
// A fault limited to a path meets the rename whose target holds it.
inline int Renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  PLATFORM_ERRNO_CALL_ON(renameat2, OnPath(to), -1, from_dir, from, to_dir, to, flags);
}
inline int Unlink(const char* path) { PLATFORM_PATH_CALL(unlink, -1, path); }
inline int Mkdir(const char* path, mode_t mode) { PLATFORM_PATH_CALL(mkdir, -1, path, mode); }
inline int Rmdir(const char* path) { PLATFORM_PATH_CALL(rmdir, -1, path); }
inline int Chmod(const char* path, mode_t mode) { PLATFORM_PATH_CALL(chmod, -1, path, mode); }
inline int Fchmod(int fd, mode_t mode) { PLATFORM_FD_CALL(fchmod, -1, fd, mode); }
inline int Fchown(int fd, uid_t uid, gid_t gid) { PLATFORM_FD_CALL(fchown, -1, fd, uid, gid); }
inline int Socket(int domain, int type, int protocol) {
  PLATFORM_ERRNO_CALL(socket, -1, domain, type, protocol);
}
inline int Socketpair(int domain, int type, int protocol, int* fds) {
  PLATFORM_ERRNO_CALL(socketpair, -1, domain, type, protocol, fds);
}
inline int Bind(int fd, const struct sockaddr* address, socklen_t size) {
  PLATFORM_ERRNO_CALL(bind, -1, fd, address, size);
}
inline int Listen(int fd, int backlog) { PLATFORM_ERRNO_CALL(listen, -1, fd, backlog); }
// On an injected failure *address and *size keep what the caller put there, and a pending
// connection stays in the listener's queue for the next call to take.
inline int Accept4(int fd, struct sockaddr* address, socklen_t* size, int flags) {
  PLATFORM_ERRNO_CALL(accept4, -1, fd, address, size, flags);
}
inline int Connect(int fd, const struct sockaddr* address, socklen_t size) {
  PLATFORM_ERRNO_CALL(connect, -1, fd, address, size);
}
inline ssize_t Send(int fd, const void* buffer, size_t size, int flags) {
  PLATFORM_ERRNO_CALL(send, -1, fd, buffer, size, flags);
}
inline ssize_t Recv(int fd, void* buffer, size_t size, int flags) {
  PLATFORM_ERRNO_CALL(recv, -1, fd, buffer, size, flags);
}
inline ssize_t Sendmsg(int fd, const struct msghdr* message, int flags) {
  PLATFORM_ERRNO_CALL(sendmsg, -1, fd, message, flags);
}
inline ssize_t Recvmsg(int fd, struct msghdr* message, int flags) {
  PLATFORM_ERRNO_CALL(recvmsg, -1, fd, message, flags);
}
inline int Shutdown(int fd, int how) { PLATFORM_ERRNO_CALL(shutdown, -1, fd, how); }
// An injected failure comes back at once, without waiting for timeout_ms, and leaves the revents
// fields as they were. Callers must look at the result before they read them.
inline int Poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  PLATFORM_ERRNO_CALL(poll, -1, fds, count, timeout_ms);
}
inline int EpollCreate1(int flags) { PLATFORM_ERRNO_CALL(epoll_create1, -1, flags); }
inline int EpollCtl(int epoll, int op, int fd, struct epoll_event* event) {
  PLATFORM_ERRNO_CALL(epoll_ctl, -1, epoll, op, fd, event);
}
// As with Poll, an injected failure does not wait and writes no events. Events that were ready
// remain to be reported by a later call.
inline int EpollWait(int epoll, struct epoll_event* events, int count, int timeout_ms) {
  PLATFORM_ERRNO_CALL(epoll_wait, -1, epoll, events, count, timeout_ms);
}
inline int Eventfd(unsigned initial, int flags) {
  PLATFORM_ERRNO_CALL(eventfd, -1, initial, flags);
}
inline int Signalfd(int fd, const sigset_t* mask, int flags) {
  PLATFORM_ERRNO_CALL(signalfd, -1, fd, mask, flags);
}
inline int InotifyInit1(int flags) { PLATFORM_ERRNO_CALL(inotify_init1, -1, flags); }
inline int InotifyAddWatch(int fd, const char* path, uint32_t mask) {
  PLATFORM_ERRNO_CALL(inotify_add_watch, -1, fd, path, mask);
}
inline int MemfdCreate(const char* name, unsigned flags) {
  PLATFORM_ERRNO_CALL(memfd_create, -1, name, flags);
}
inline void* Mmap(void* address, size_t size, int protection, int flags, int fd, off_t offset) {
  // The cast spells out MAP_FAILED, which is not a null pointer, so a caller testing for null
  // would miss the failure. The descriptor is the subject; an anonymous mapping passes -1 and thus
  // has no path for a fault to match.
  PLATFORM_ERRNO_CALL_ON(mmap, OnFd(fd), reinterpret_cast<void*>(-1), address, size, protection,
                         flags, fd, offset);
}
inline int Munmap(void* address, size_t size) { PLATFORM_ERRNO_CALL(munmap, -1, address, size); }
inline int Futimens(int fd, const struct timespec* times) {
  PLATFORM_FD_CALL(futimens, -1, fd, times);
}
// Failure is a null pointer here, with errno set, not -1 as in the wrappers that return a number.
inline DIR* Opendir(const char* path) { PLATFORM_PATH_CALL(opendir, nullptr, path); }
inline char* Getcwd(char* buffer, size_t size) {
  PLATFORM_ERRNO_CALL(getcwd, nullptr, buffer, size);
}
inline int Access(const char* path, int mode) { PLATFORM_PATH_CALL(access, -1, path, mode); }
// The path is relative to `directory` unless it is absolute. No subject is given, so only faults
// armed without a path reach this call.
inline int Faccessat(int directory, const char* path, int mode, int flags) {
  PLATFORM_ERRNO_CALL(faccessat, -1, directory, path, mode, flags);
}
inline int Getsockopt(int fd, int level, int name, void* value, socklen_t* size) {
  PLATFORM_ERRNO_CALL(getsockopt, -1, fd, level, name, value, size);
}
inline int Setsockopt(int fd, int level, int name, const void* value, socklen_t size) {
  PLATFORM_ERRNO_CALL(setsockopt, -1, fd, level, name, value, size);
}
inline int Getsockname(int fd, struct sockaddr* address, socklen_t* size) {
  PLATFORM_ERRNO_CALL(getsockname, -1, fd, address, size);
}
inline int Gethostname(char* name, size_t size) {
  PLATFORM_ERRNO_CALL(gethostname, -1, name, size);
}
// Between fork and exec, the child calls kTable directly (see above).
inline pid_t Fork() { PLATFORM_ERRNO_CALL(fork, -1); }
// An injected failure leaves *status unwritten and the child unreaped, so a later call can still
// collect it. The same holds for Wait4 and its usage record.
inline pid_t Waitpid(pid_t pid, int* status, int options) {
  PLATFORM_ERRNO_CALL(waitpid, -1, pid, status, options);
}
inline int Pipe2(int* fds, int flags) { PLATFORM_ERRNO_CALL(pipe2, -1, fds, flags); }
inline int Kill(pid_t pid, int signal_number) { PLATFORM_ERRNO_CALL(kill, -1, pid, signal_number); }
// clone's child runs `function` on `stack`; process creation passes the top of a fresh stack.
inline int Clone(int (*function)(void*), void* stack, int flags, void* argument) {
  // Only the four fixed arguments of the C library's clone are passed. Flags that need the
  // optional trailing ones (a parent or child thread id address, a TLS block, a place for a pidfd)
  // cannot be used through this wrapper.
  PLATFORM_ERRNO_CALL(clone, -1, function, stack, flags, argument);
}
inline pid_t Wait4(pid_t pid, int* status, int options, struct rusage* usage) {
  PLATFORM_ERRNO_CALL(wait4, -1, pid, status, options, usage);
}
inline int PidfdOpen(pid_t pid, unsigned flags) { PLATFORM_ERRNO_CALL(pidfd_open, -1, pid, flags); }
inline int PidfdSendSignal(int pidfd, int signal_number) {
  // With a null siginfo the kernel fills in the sender's details as it does for kill.
  PLATFORM_ERRNO_CALL(pidfd_send_signal, -1, pidfd, signal_number, nullptr, 0);
}
inline int SchedGetaffinity(pid_t pid, size_t size, cpu_set_t* set) {
  PLATFORM_ERRNO_CALL(sched_getaffinity, -1, pid, size, set);
}
inline int SchedSetaffinity(pid_t pid, size_t size, const cpu_set_t* set) {
  PLATFORM_ERRNO_CALL(sched_setaffinity, -1, pid, size, set);
}
inline int Getrusage(int who, struct rusage* usage) {
  PLATFORM_ERRNO_CALL(getrusage, -1, who, usage);
}
// setgroups, setresgid and setresuid change every thread of the process through the C library, so
// the platform never calls them: process creation asks their entries for an armed fault in the
// parent (TakenFault) and its child, which makes the raw system calls, fails with that errno.
inline int TakenFault(Call call) {
  // Zero means that no fault is due. Asking counts as a call of the entry: with a fault armed for
  // the second call, the first question gets 0 and the second the errno, so each process creation
  // should ask once per entry and keep the answer. A fault that stalls does its waiting here, in
  // the parent, and gives 0.
  int error = 0;
  return Faulted(call, &error) ? error : 0;
}

#undef PLATFORM_FD_CALL
#undef PLATFORM_PATH_CALL
#undef PLATFORM_ERRNO_CALL
#undef PLATFORM_ERRNO_CALL_ON

// SQLite's and PAM's calls: an injected fault returns its result code without calling the library.
#define PLATFORM_SQLITE_CALL_ON(entry, subject, ...) \
  int code_;                                         \
  if (Faulted(Call::entry, &code_, subject)) {       \
    return code_;                                    \
  }                                                  \
  return kTable.entry.call(__VA_ARGS__)
// For calls that work on no database file. The code comes back as the function's own result and
// errno is not touched.
#define PLATFORM_SQLITE_CALL(entry, ...) PLATFORM_SQLITE_CALL_ON(entry, Subject{}, __VA_ARGS__)

inline int SqliteOpen(const char* path, sqlite3** db, int flags) {
  // An injected failure leaves *db as it was, whereas a real failed open usually still hands back
  // a connection to be closed. Setting the pointer to null beforehand lets one clean-up path serve
  // both cases. The last argument selects the default VFS.
  PLATFORM_SQLITE_CALL_ON(sqlite3_open_v2, OnPath(path), path, db, flags, nullptr);
}
inline int SqlitePrepare(sqlite3* db, const char* sql, sqlite3_stmt** statement) {
  // The parentheses around the subject are needed: the preprocessor does not treat braces as
  // grouping and would split the initializer at its commas. The -1 makes SQLite read the text up
  // to its terminating zero. The tail pointer is not asked for, so only the first statement in
  // `sql` is compiled and the rest goes unnoticed.
  PLATFORM_SQLITE_CALL_ON(sqlite3_prepare_v2, (Subject{nullptr, -1, db, nullptr}), db, sql, -1,
                          statement, nullptr);
}
inline int SqlitePreparePersistent(sqlite3* db, const char* sql, unsigned flags,
                                   sqlite3_stmt** statement) {
  // This is a separate entry from the plain prepare, so a fault armed on sqlite3_prepare_v2 does
  // not touch statements prepared here. As there, an injected failure leaves *statement unwritten.
  PLATFORM_SQLITE_CALL_ON(sqlite3_prepare_v3, (Subject{nullptr, -1, db, nullptr}), db, sql, -1,
                          flags, statement, nullptr);
}
inline int SqliteStep(sqlite3_stmt* statement) {
  // The database file is found through the statement's connection. An injected code does not move
  // the statement on or record an error on the connection, so sqlite3_errmsg and
  // sqlite3_extended_errcode say nothing about it; the returned code is all there is.
  PLATFORM_SQLITE_CALL_ON(sqlite3_step, (Subject{nullptr, -1, nullptr, statement}), statement);
}
inline int SqliteExec(sqlite3* db, const char* sql) {
  // No callback and no message pointer are passed: rows are dropped and the error text has to be
  // fetched from the connection. `sql` may hold several statements, and an injected failure comes
  // before the first of them runs.
  PLATFORM_SQLITE_CALL_ON(sqlite3_exec, (Subject{nullptr, -1, db, nullptr}), db, sql, nullptr,
                          nullptr, nullptr);
}

inline int PamStart(const char* service, const char* user, const struct pam_conv* conversation,
                    struct pam_handle** handle) {
  // PAM functions return their result codes directly, so the SQLite macro fits them too. An
  // injected failure leaves *handle unwritten, and there is then no transaction to end.
  PLATFORM_SQLITE_CALL(pam_start, service, user, conversation, handle);
}
inline int PamAuthenticate(struct pam_handle* handle, int flags) {
  PLATFORM_SQLITE_CALL(pam_authenticate, handle, flags);
}
inline int PamAcctMgmt(struct pam_handle* handle, int flags) {
  PLATFORM_SQLITE_CALL(pam_acct_mgmt, handle, flags);
}

#undef PLATFORM_SQLITE_CALL
#undef PLATFORM_SQLITE_CALL_ON

// The resolver answers with an EAI_* code: an injected fault returns the chosen code (EAI_AGAIN,
// EAI_NONAME, ...; EAI_SYSTEM with errno left as it was) without asking the resolver.
inline int Getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                       struct addrinfo** result) {
  int code;
  // On an injected failure *result is not written, so there is no list to free. `code` is read
  // only when Faulted says yes.
  if (Faulted(Call::getaddrinfo, &code)) return code;
  return kTable.getaddrinfo.call(node, service, hints, result);
}

}  // namespace platform::sys
