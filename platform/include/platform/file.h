// Files, directories, paths, directory listings, temporary names and file mappings.
// Paths may use `\` or `/`; a path that starts with one separator is a POSIX path, `X:` maps
// through the drive map (every drive is `/` unless the "drives" setting says otherwise), and any
// other path is relative to the process's current directory. Every call may be made from any
// thread; a thread that impersonates opens files with the impersonated user's rights.
#pragma once

#include <string>

#include "platform/memory.h"
#include "platform/security.h"
#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

// Access rights for CreateFileA: the generic rights, DELETE and SYNCHRONIZE of types.h, and these.
#define FILE_READ_DATA 0x00000001u
#define FILE_WRITE_DATA 0x00000002u
#define FILE_APPEND_DATA 0x00000004u
#define FILE_READ_ATTRIBUTES 0x00000080u
#define FILE_WRITE_ATTRIBUTES 0x00000100u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

// File mappings; the page protections (PAGE_READONLY, ...) are in memory.h.
#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

typedef enum _GET_FILEEX_INFO_LEVELS {
  GetFileExInfoStandard,
  GetFileExMaxInfoLevel
} GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

// Opens or creates a file (or, for `\\.\pipe\NAME`, connects to a named pipe; see pipe.h).
// Access is GENERIC_READ/GENERIC_WRITE (or the FILE_*_DATA rights); 0 opens for queries only.
// Share modes are checked against the other handles of this process to the same file
// (ERROR_SHARING_VIOLATION) and not against other processes. With CREATE_ALWAYS and OPEN_ALWAYS
// the last error is ERROR_ALREADY_EXISTS when the file existed and 0 otherwise. A new file made
// with FILE_ATTRIBUTE_READONLY is read-only. `security` may make the handle inheritable; its
// descriptor is not applied to files. Returns INVALID_HANDLE_VALUE on failure:
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS (CREATE_NEW), ERROR_ACCESS_DENIED
// (rights, a read-only file opened for writing, a directory without FILE_FLAG_BACKUP_SEMANTICS),
// ERROR_BAD_NETPATH (a path on another computer), ERROR_INVALID_PARAMETER.
HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);

// The kinds of object SetSecurityInfo takes.
typedef enum _SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 } SE_OBJECT_TYPE;

// Gives the regular file open as `handle` (from CreateFileA) another owner or group: with
// OWNER_SECURITY_INFORMATION the account of `owner` (a Unix user's SID S-1-22-1-<uid>, or SYSTEM
// for root), with GROUP_SECURITY_INFORMATION the Unix group of `group` (S-1-22-2-<gid>); the
// file's owner or group permission bits then apply to it. `dacl` and `sacl` are not used. A Win32
// code: ERROR_INVALID_HANDLE for a handle that is not a regular file's, ERROR_INVALID_SID for a
// SID that names no Unix account or group, ERROR_ACCESS_DENIED when the process may not give the
// file away, ERROR_NOT_SUPPORTED for another object type or other parts.
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                      PSID owner, PSID group, PACL dacl, PACL sacl);

// Reads up to `to_read` bytes. Files: at the file pointer, or at the offset in `overlapped`; at
// the end of the file the call succeeds with 0 bytes. Pipes: returns what has arrived (at least
// one byte), ERROR_BROKEN_PIPE once the other end has closed, ERROR_UNEXP_NET_ERR once it ended
// the connection abortively (platform/pipe_peer.h). `read` may be null only when `overlapped` is
// given.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped);

// Writes all `to_write` bytes (blocking until they are taken). Pipes whose other end has closed
// fail with ERROR_NO_DATA.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written,
               LPOVERLAPPED overlapped);

// Files: writes the file's data to the disk (ERROR_ACCESS_DENIED without write access). Pipes:
// succeeds at once; nothing written is ever discarded by a disconnect, so there is nothing to wait
// for.
BOOL FlushFileBuffers(HANDLE file);

// The size's low 32 bits; the high 32 bits go to `size_high` when it is given. On failure
// INVALID_FILE_SIZE with the last error set; a real size whose low part is 0xFFFFFFFF leaves the
// last error 0.
DWORD GetFileSize(HANDLE file, LPDWORD size_high);

// Moves the file pointer; `distance_high` (optional) makes the distance 64-bit and receives the new
// position's high part. Returns the new position's low part, or INVALID_SET_FILE_POINTER with the
// last error set (ERROR_NEGATIVE_SEEK before the start, ERROR_INVALID_PARAMETER for a bad method).
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD move_method);

// Sets the end of the file at the file pointer.
BOOL SetEndOfFile(HANDLE file);

// Deletes a file. ERROR_ACCESS_DENIED for a read-only file or a directory, ERROR_SHARING_VIOLATION
// while this process has it open without FILE_SHARE_DELETE.
BOOL DeleteFileA(LPCSTR file_name);

// Copies a file with its contents, read-only attribute and last-write time. With
// `fail_if_exists` an existing target fails with ERROR_FILE_EXISTS; otherwise it is overwritten
// (ERROR_ACCESS_DENIED when it is read-only).
BOOL CopyFileA(LPCSTR existing_file, LPCSTR new_file, BOOL fail_if_exists);

// Renames a file or directory. The target must not exist (ERROR_ALREADY_EXISTS). A file may move to
// another file system (it is copied, then deleted); a directory may not (ERROR_NOT_SAME_DEVICE).
BOOL MoveFileA(LPCSTR existing_file, LPCSTR new_file);

// ERROR_ALREADY_EXISTS when the directory (or a file of that name) exists, ERROR_PATH_NOT_FOUND
// when its parent does not. Without a descriptor (or with no DACL or a NULL one) the directory is
// open as the umask allows. A descriptor's DACL gives the mode: the process's own account the
// rights of its access-allowed ACEs, Everyone those of its ACEs (read or list: r; write, add file
// or subdirectory: w; execute or traverse: x), every other account none; an existing directory
// keeps its mode.
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security);

// Removes an empty directory: ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY for a file.
BOOL RemoveDirectoryA(LPCSTR path);

// FILE_ATTRIBUTE_DIRECTORY for directories; DEVICE for what is neither a directory nor a regular
// file (a FIFO, a socket, a device: opening one may wait or never end); READONLY when the owner may
// not write; HIDDEN for names that begin with a dot; NORMAL when none of these apply. Read with the
// calling thread's file-system identity. INVALID_FILE_ATTRIBUTES on failure.
DWORD GetFileAttributesA(LPCSTR file_name);

// The attributes of GetFileAttributesA with the file's times and size, from one look at the file
// (no handle is opened). ftCreationTime is the time of the file's last status change (the
// system keeps no birth time to go by: a write, a rename or a change of mode moves it),
// ftLastWriteTime that of its data, both to 100 ns; a directory's size is 0. `level` must be
// GetFileExInfoStandard and `data` a WIN32_FILE_ATTRIBUTE_DATA (else ERROR_INVALID_PARAMETER).
// FALSE with the last error: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED.
BOOL GetFileAttributesExA(LPCSTR file_name, GET_FILEEX_INFO_LEVELS level, LPVOID data);

// READONLY removes every write permission; without it the owner may write again. Other
// attributes are accepted and not kept.
BOOL SetFileAttributesA(LPCSTR file_name, DWORD attributes);

// Lists the entries of a directory that match the last component of `pattern` (`*` any run of
// characters, `?` one character or none at the end of a name or before a dot, a final `.*` also
// matching names without a dot; letters compare without regard to case). Entries come in name
// order, "." and ".." first where they match. No match: INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND; a missing directory: ERROR_PATH_NOT_FOUND. The handle is closed with
// FindClose. FindNextFileA fails with ERROR_NO_MORE_FILES after the last entry.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA find_data);
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA find_data);
BOOL FindClose(HANDLE find);

// Makes "<path><sep><up to 3 characters of prefix><hex number>.TMP" into `temp_file_name` (at
// least MAX_PATH bytes). With `unique` 0 a number is chosen that names no existing file and the
// empty file is created (safe between threads and processes); otherwise the name is made from
// `unique` alone and nothing is created. Returns the number used, or 0 on failure
// (ERROR_DIRECTORY when `path` is not a directory, ERROR_BUFFER_OVERFLOW for a long path,
// ERROR_FILE_EXISTS when every number is taken).
UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR temp_file_name);

// Makes a mapping of an open file (or, for INVALID_HANDLE_VALUE, of `maximum_size` bytes of
// memory). A maximum size of 0 means the file's size; an empty file then fails with
// ERROR_FILE_INVALID. PAGE_READWRITE needs a handle with read and write access
// (ERROR_ACCESS_DENIED) and grows the file to a larger maximum size. Named mappings are not
// supported (ERROR_NOT_SUPPORTED). Closed with CloseHandle; views stay valid after that.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, LPCSTR name);

// Maps `bytes` (0: to the end of the mapping) from an offset that is a multiple of 65536
// (ERROR_MAPPED_ALIGNMENT). FILE_MAP_WRITE needs a PAGE_READWRITE mapping (ERROR_ACCESS_DENIED).
// Returns null on failure.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes);

// Unmaps a view made by MapViewOfFile; any other address fails with ERROR_INVALID_ADDRESS.
BOOL UnmapViewOfFile(LPCVOID base_address);

// Makes `file_name` absolute and removes "." and ".." lexically. A drive path stays a drive path
// with backslashes ("C:\a\b"); a POSIX or relative path becomes a POSIX path with slashes. Returns
// the length without the NUL; when `buffer_length` is too small, the size needed including the
// NUL. `file_part` (optional) receives the address of the last component in `buffer`, or null
// when the path ends with a separator. 0 on failure.
DWORD GetFullPathNameA(LPCSTR file_name, DWORD buffer_length, LPSTR buffer, LPSTR* file_part);

namespace platform {

// The POSIX path a Win32 path stands for (see the top of this file). Fails with
// ERROR_PATH_NOT_FOUND for an empty path, ERROR_BAD_NETPATH for `\\host\...` names (pipe names
// included; those are opened through CreateFileA), ERROR_INVALID_NAME for a drive that is not a
// letter. Sets the last error and returns false on failure.
bool ToPosixPath(const char* path, std::string* posix);

}  // namespace platform

#pragma GCC visibility pop
