// Win32 error codes, the thread's last-error value, and the one errno translation table.
// Codes are the public Win32 values; every area of the platform adds the codes it produces here.
#pragma once

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

// clang-format off
#define ERROR_SUCCESS                    0L
// A second name for 0, so the two cannot both be case labels of one switch. Functions that return
// a code directly, such as SetSecurityInfo, report success with 0, the reverse of a BOOL result,
// where 0 is FALSE.
#define NO_ERROR                         0L
#define ERROR_INVALID_FUNCTION           1L
#define ERROR_FILE_NOT_FOUND             2L
#define ERROR_PATH_NOT_FOUND             3L
#define ERROR_TOO_MANY_OPEN_FILES        4L
#define ERROR_ACCESS_DENIED              5L
#define ERROR_INVALID_HANDLE             6L
#define ERROR_NOT_ENOUGH_MEMORY          8L
#define ERROR_BAD_ENVIRONMENT            10L
#define ERROR_BAD_FORMAT                 11L
#define ERROR_INVALID_ACCESS             12L
#define ERROR_INVALID_DATA               13L
// Distinct from ERROR_NOT_ENOUGH_MEMORY (8), so a test for one of the two does not catch the
// other.
#define ERROR_OUTOFMEMORY                14L
#define ERROR_INVALID_DRIVE              15L
#define ERROR_CURRENT_DIRECTORY          16L
#define ERROR_NOT_SAME_DEVICE            17L
// The normal end of a FindNextFileA loop; another code there means that the listing broke off
// early.
#define ERROR_NO_MORE_FILES              18L
#define ERROR_WRITE_PROTECT              19L
#define ERROR_NOT_READY                  21L
#define ERROR_BAD_COMMAND                22L
#define ERROR_CRC                        23L
#define ERROR_BAD_LENGTH                 24L
#define ERROR_SEEK                       25L
#define ERROR_WRITE_FAULT                29L
#define ERROR_READ_FAULT                 30L
#define ERROR_GEN_FAILURE                31L
#define ERROR_SHARING_VIOLATION          32L
#define ERROR_LOCK_VIOLATION             33L
// ReadEventLogA ends with this code, but ReadFile at the end of a file succeeds with 0 bytes, so a
// loop over a file has to test the count and not wait for this error.
#define ERROR_HANDLE_EOF                 38L
#define ERROR_HANDLE_DISK_FULL           39L
#define ERROR_NOT_SUPPORTED              50L
#define ERROR_REM_NOT_LIST               51L
// Given for a path on another computer. Account look-ups and the event log answer another
// computer's name with RPC_S_SERVER_UNAVAILABLE instead, so a fallback to local handling must test
// the code that belongs to its call.
#define ERROR_BAD_NETPATH                53L
#define ERROR_NETWORK_BUSY               54L
#define ERROR_UNEXP_NET_ERR              59L
#define ERROR_BAD_NET_NAME               67L
#define ERROR_REQ_NOT_ACCEP              71L
#define ERROR_FILE_EXISTS                80L
#define ERROR_CANNOT_MAKE                82L
#define ERROR_INVALID_PASSWORD           86L
#define ERROR_INVALID_PARAMETER          87L
#define ERROR_NET_WRITE_FAULT            88L
#define ERROR_NO_PROC_SLOTS              89L
#define ERROR_BROKEN_PIPE                109L
#define ERROR_OPEN_FAILED                110L
// GetTempFileNameA uses this for a path that is too long and reports no needed size, so a retry
// with a larger buffer does not help, unlike with ERROR_INSUFFICIENT_BUFFER.
#define ERROR_BUFFER_OVERFLOW            111L
#define ERROR_DISK_FULL                  112L
#define ERROR_CALL_NOT_IMPLEMENTED       120L
#define ERROR_SEM_TIMEOUT                121L
// The calls that report this also hand back the size they need: LookupAccountNameA in both length
// arguments, ReadEventLogA in *min_bytes_needed. The caller can allocate that much and call again.
#define ERROR_INSUFFICIENT_BUFFER        122L
#define ERROR_INVALID_NAME               123L
#define ERROR_INVALID_LEVEL              124L
#define ERROR_MOD_NOT_FOUND              126L
#define ERROR_PROC_NOT_FOUND             127L
#define ERROR_WAIT_NO_CHILDREN           128L
#define ERROR_NEGATIVE_SEEK              131L
#define ERROR_DIR_NOT_EMPTY              145L
#define ERROR_TOO_MANY_TCBS              155L
#define ERROR_BAD_ARGUMENTS              160L
#define ERROR_BAD_PATHNAME               161L
#define ERROR_MAX_THRDS_REACHED          164L
#define ERROR_BUSY                       170L
// Not a failure by itself: CreateFileA with CREATE_ALWAYS or OPEN_ALWAYS succeeds and leaves this
// value when the file was there. MoveFileA and CreateDirectoryA do fail with it, while CopyFileA
// and CREATE_NEW report an existing file as ERROR_FILE_EXISTS (80).
#define ERROR_ALREADY_EXISTS             183L
#define ERROR_BAD_EXE_FORMAT             193L
#define ERROR_ENVVAR_NOT_FOUND           203L
#define ERROR_FILENAME_EXCED_RANGE       206L
#define ERROR_BAD_PIPE                   230L
#define ERROR_PIPE_BUSY                  231L
// Has two meanings for pipes: a write after the other end has closed, and EAGAIN translated for a
// file, where the pipe is merely empty for now. Which one applies depends on the call that failed.
// A read from a closed pipe gives ERROR_BROKEN_PIPE.
#define ERROR_NO_DATA                    232L
#define ERROR_PIPE_NOT_CONNECTED         233L
#define ERROR_MORE_DATA                  234L
#define ERROR_NO_MORE_ITEMS              259L
#define ERROR_DIRECTORY                  267L
// The list is not strictly in numeric order: 1921 stands between 267 and 288 here, and 1305
// follows 1332 further down. Search for the number as well as the name before adding a code, since
// two names with one value cannot be separate cases of a switch.
#define ERROR_CANT_RESOLVE_FILENAME      1921L
#define ERROR_NOT_OWNER                  288L
#define ERROR_TOO_MANY_POSTS             298L
#define ERROR_PARTIAL_COPY               299L
#define ERROR_MR_MID_NOT_FOUND           317L
#define ERROR_INVALID_ADDRESS            487L
#define ERROR_ARITHMETIC_OVERFLOW        534L
#define ERROR_PIPE_CONNECTED             535L
#define ERROR_PIPE_LISTENING             536L
#define ERROR_OPERATION_ABORTED          995L
#define ERROR_IO_INCOMPLETE              996L
#define ERROR_IO_PENDING                 997L
#define ERROR_NOACCESS                   998L
#define ERROR_STACK_OVERFLOW             1001L
#define ERROR_INVALID_FLAGS              1004L
#define ERROR_FILE_INVALID               1006L
#define ERROR_NO_TOKEN                   1008L
#define ERROR_BADDB                      1009L
#define ERROR_BADKEY                     1010L
#define ERROR_CANTOPEN                   1011L
#define ERROR_CANTREAD                   1012L
#define ERROR_CANTWRITE                  1013L
#define ERROR_REGISTRY_RECOVERED         1014L
#define ERROR_REGISTRY_CORRUPT           1015L
#define ERROR_REGISTRY_IO_FAILED         1016L
#define ERROR_NOT_REGISTRY_FILE          1017L
#define ERROR_KEY_DELETED                1018L
#define ERROR_CHILD_MUST_BE_VOLATILE     1021L
#define ERROR_DEPENDENT_SERVICES_RUNNING 1051L
#define ERROR_INVALID_SERVICE_CONTROL    1052L
#define ERROR_SERVICE_REQUEST_TIMEOUT    1053L
#define ERROR_SERVICE_NO_THREAD          1054L
#define ERROR_SERVICE_DATABASE_LOCKED    1055L
#define ERROR_SERVICE_ALREADY_RUNNING    1056L
#define ERROR_INVALID_SERVICE_ACCOUNT    1057L
#define ERROR_SERVICE_DISABLED           1058L
#define ERROR_SERVICE_DOES_NOT_EXIST     1060L
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061L
#define ERROR_SERVICE_NOT_ACTIVE         1062L
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063L
#define ERROR_EXCEPTION_IN_SERVICE       1064L
#define ERROR_DATABASE_DOES_NOT_EXIST    1065L
#define ERROR_SERVICE_SPECIFIC_ERROR     1066L
#define ERROR_PROCESS_ABORTED            1067L
#define ERROR_SERVICE_MARKED_FOR_DELETE  1072L
#define ERROR_SERVICE_EXISTS             1073L
#define ERROR_SERVICE_NEVER_STARTED      1077L
#define ERROR_DUPLICATE_SERVICE_NAME     1078L
#define ERROR_SERVICE_NOT_IN_EXE         1083L
#define ERROR_SHUTDOWN_IN_PROGRESS       1115L
#define ERROR_NO_UNICODE_TRANSLATION     1113L
#define ERROR_DLL_INIT_FAILED            1114L
#define ERROR_MAPPED_ALIGNMENT           1132L
#define ERROR_INVALID_EVENTNAME          1211L
#define ERROR_INVALID_COMPUTERNAME       1210L
#define ERROR_CANCELLED                  1223L
#define ERROR_RETRY                      1237L
// In Win32, AdjustTokenPrivileges returns TRUE even when it leaves this code, so its callers have
// to read the last error after success too.
#define ERROR_NOT_ALL_ASSIGNED           1300L
#define ERROR_SOME_NOT_MAPPED            1301L
#define ERROR_NO_SUCH_PRIVILEGE          1313L
#define ERROR_PRIVILEGE_NOT_HELD         1314L
#define ERROR_INVALID_ACCOUNT_NAME       1315L
#define ERROR_USER_EXISTS                1316L
#define ERROR_NO_SUCH_USER               1317L
#define ERROR_NO_SUCH_GROUP              1319L
#define ERROR_WRONG_PASSWORD             1323L
#define ERROR_LOGON_FAILURE              1326L
#define ERROR_ACCOUNT_RESTRICTION        1327L
#define ERROR_INVALID_LOGON_HOURS        1328L
#define ERROR_PASSWORD_EXPIRED           1330L
#define ERROR_ACCOUNT_DISABLED           1331L
// Covers both directions of account look-up: a name nobody has, and a SID without an account.
// SetSecurityInfo instead answers ERROR_INVALID_SID for a SID that names no Unix account or group.
#define ERROR_NONE_MAPPED                1332L
#define ERROR_UNKNOWN_REVISION           1305L
#define ERROR_REVISION_MISMATCH          1306L
#define ERROR_INVALID_OWNER              1307L
#define ERROR_INVALID_PRIMARY_GROUP      1308L
#define ERROR_NO_IMPERSONATION_TOKEN     1309L
#define ERROR_NO_SUCH_LOGON_SESSION      1312L
#define ERROR_INVALID_ACL                1336L
#define ERROR_INVALID_SID                1337L
#define ERROR_INVALID_SECURITY_DESCR     1338L
#define ERROR_BAD_INHERITANCE_ACL        1340L
#define ERROR_ALLOTTED_SPACE_EXCEEDED    1344L
#define ERROR_INVALID_LOGON_TYPE         1367L
#define ERROR_CANNOT_IMPERSONATE         1368L
#define ERROR_BAD_IMPERSONATION_LEVEL    1346L
#define ERROR_CANT_OPEN_ANONYMOUS        1347L
#define ERROR_BAD_TOKEN_TYPE             1349L
#define ERROR_NO_SECURITY_ON_OBJECT      1350L
#define ERROR_GENERIC_NOT_MAPPED         1360L
#define ERROR_BAD_DESCRIPTOR_FORMAT      1361L
#define ERROR_NO_SUCH_DOMAIN             1355L
#define ERROR_NO_SUCH_PACKAGE            1364L
#define ERROR_BAD_LOGON_SESSION_STATE    1365L
#define ERROR_NO_SUCH_ALIAS              1376L
#define ERROR_LOGON_NOT_GRANTED          1380L
#define ERROR_LOGON_TYPE_NOT_GRANTED     1385L
#define ERROR_ACCOUNT_LOCKED_OUT         1909L
#define ERROR_ACCOUNT_EXPIRED            1793L
#define ERROR_PASSWORD_MUST_CHANGE       1907L
#define ERROR_INVALID_WINDOW_HANDLE      1400L
#define ERROR_RESOURCE_DATA_NOT_FOUND    1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND    1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND    1814L
#define ERROR_RESOURCE_LANG_NOT_FOUND    1815L
// One of several separate timeout codes, next to ERROR_SEM_TIMEOUT (121), WAIT_TIMEOUT (258) and
// WSAETIMEDOUT (10060). Code that handles a timeout must test the one its call produces.
#define ERROR_TIMEOUT                    1460L
#define ERROR_INVALID_DATATYPE           1804L
#define ERROR_EVENTLOG_FILE_CORRUPT      1500L
#define ERROR_EVENTLOG_CANT_START        1501L
#define ERROR_LOG_FILE_FULL              1502L
#define RPC_S_SERVER_UNAVAILABLE         1722L
#define RPC_S_INVALID_NET_ADDR           1707L
#define ERROR_INVALID_PRINTER_NAME       1801L
#define NERR_Success                     0L
#define NERR_DCNotFound                  2453L
#define NERR_UserNotFound                2221L
#define ERROR_NOT_FOUND                  1168L
// Socket errors (platform/winsock.h); WSAGetLastError reads the same last-error value.
#define WSAEINTR                         10004L
#define WSAEBADF                         10009L
#define WSAEACCES                        10013L
#define WSAEFAULT                        10014L
#define WSAEINVAL                        10022L
#define WSAEMFILE                        10024L
// These codes are 10000 plus the BSD errno number, here 35. Linux numbers differ (EAGAIN is 11,
// ECONNREFUSED 111 against 10061 here), so adding 10000 to errno gives wrong codes. ErrnoContext
// has no socket member, and its kinds turn EAGAIN into other codes than this one.
#define WSAEWOULDBLOCK                   10035L
#define WSAEINPROGRESS                   10036L
#define WSAEALREADY                      10037L
#define WSAENOTSOCK                      10038L
#define WSAEDESTADDRREQ                  10039L
#define WSAEMSGSIZE                      10040L
#define WSAEPROTOTYPE                    10041L
#define WSAENOPROTOOPT                   10042L
#define WSAEPROTONOSUPPORT               10043L
#define WSAESOCKTNOSUPPORT               10044L
#define WSAEOPNOTSUPP                    10045L
#define WSAEPFNOSUPPORT                  10046L
#define WSAEAFNOSUPPORT                  10047L
#define WSAEADDRINUSE                    10048L
#define WSAEADDRNOTAVAIL                 10049L
#define WSAENETDOWN                      10050L
#define WSAENETUNREACH                   10051L
#define WSAENETRESET                     10052L
#define WSAECONNABORTED                  10053L
#define WSAECONNRESET                    10054L
#define WSAENOBUFS                       10055L
#define WSAEISCONN                       10056L
#define WSAENOTCONN                      10057L
#define WSAESHUTDOWN                     10058L
#define WSAETIMEDOUT                     10060L
#define WSAECONNREFUSED                  10061L
#define WSAEHOSTDOWN                     10064L
#define WSAEHOSTUNREACH                  10065L
#define WSASYSNOTREADY                   10091L
#define WSAVERNOTSUPPORTED               10092L
#define WSANOTINITIALISED                10093L
#define WSATYPE_NOT_FOUND                10109L
#define WSASYSCALLFAILURE                10107L
// The four name-resolution codes are 11000 plus the h_errno values 1 to 4 of netdb.h, so TRY_AGAIN
// (2) corresponds to 11002. They are not errno values.
#define WSAHOST_NOT_FOUND                11001L
#define WSATRY_AGAIN                     11002L
#define WSANO_RECOVERY                   11003L
#define WSANO_DATA                       11004L
// clang-format on

#define WAIT_OBJECT_0 0x00000000u
// The base of a range, like WAIT_OBJECT_0: a Win32 wait on several objects adds the index of the
// object, so 0x82 means that the mutex at index 2 was abandoned by its owner. The waiter then owns
// that mutex.
#define WAIT_ABANDONED_0 0x00000080u
// The wait ended because a queued callback ran and not because an object was signaled, so a caller
// that still needs the object waits again.
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_TIMEOUT 0x00000102u  // also the Win32 error code 258
// Test for this before taking an index from a wait result, because subtracting WAIT_OBJECT_0 from
// it gives a huge number. The reason is in the last error.
#define WAIT_FAILED 0xFFFFFFFFu
// 0x103 is 259, the same number as ERROR_NO_MORE_ITEMS. As an exit code it means still running, so
// a process or thread that really ends with 259 cannot be told from a live one by its exit code.
#define STILL_ACTIVE 0x00000103u

// The calling thread's last-error value. Each thread has its own, starting at 0.
DWORD GetLastError();
// File, socket and other calls share this one value per thread, so a failing call's code must be
// read before another call can replace it.
void SetLastError(DWORD error);

namespace platform {

// How an errno value is read: ENOENT is "file not found" when the last component is missing and
// "path not found" when a directory on the way is; EEXIST is ERROR_FILE_EXISTS for a file and
// ERROR_ALREADY_EXISTS for directories and named objects. EAGAIN depends most on what was tried:
// a pipe without data (ERROR_NO_DATA) for files, ERROR_RETRY for other objects,
// ERROR_MAX_THRDS_REACHED for thread creation and ERROR_NO_PROC_SLOTS for process creation, so
// that a caller can tell a resource that is short for now from a permanent failure.
enum class ErrnoContext { kFile, kPath, kObject, kThread, kProcess };

// The one errno translation table of the platform. Unknown errno values give ERROR_GEN_FAILURE.
DWORD Win32FromErrno(int error_number, ErrnoContext context = ErrnoContext::kFile);

// Sets the last error from errno (read at once by the caller) and returns FALSE, so that a
// failing call can end with `return platform::FailWithErrno(errno);`.
BOOL FailWithErrno(int error_number, ErrnoContext context = ErrnoContext::kFile);

// Sets the last error to `error` and returns FALSE.
inline BOOL Fail(DWORD error) {
  // Locals of the calling function are destroyed after this returns, so a destructor that sets the
  // last error would replace the code stored here.
  SetLastError(error);
  return FALSE;
}

// Sets the last error to `error` and returns `result`: the failure of a call whose result is not a
// BOOL reads `return platform::FailWith(ERROR_INVALID_PARAMETER, nullptr);`.
template <typename T>
T FailWith(DWORD error, T result) {
  // The argument for `result` has been evaluated by now, so a last error set while computing it is
  // overwritten by `error`.
  SetLastError(error);
  // T comes from the argument alone: nullptr makes it std::nullptr_t, which then converts to the
  // pointer type that the caller returns.
  return result;
}

}  // namespace platform

#pragma GCC visibility pop
