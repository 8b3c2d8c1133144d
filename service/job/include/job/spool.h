// Spool directories: every job owns a directory JOBxxxx.TMP under the spool root (the system
// directory's spool\batch), named in its spool key Spool\<job id> (value DirName), so that a job
// finds its directory again after a restart and directories of jobs that no longer exist are
// removed at start-up.
#pragma once

#include <string>

#include "platform/types.h"

namespace job {

inline constexpr char kSpoolKey[] = "SOFTWARE\\Corvath\\Batch Service\\Spool";

// The job's spool directory with a trailing backslash in *path: the one its spool key names (made
// again when it has gone), or a new one, whose name is written as DirName first (a ready directory
// of the pool renamed to it while a pool runs). A new directory admits the service's own account
// only. FALSE with the
// last error and an empty *path when no directory could be had in two attempts.
BOOL CreateSpoolDirectory(const char* job_id, std::string* path);

// Makes the spool root, or gives an existing one its descriptor again: only the service may list
// it or add to it, others may only pass through it (to their own jobs' directories). TRUE when it
// is there.
BOOL CreateSpoolRoot(const std::string& root);

// Gives the job's spool directory `path` (with or without its trailing backslash) to its owner's
// local account `account` ("DOMAIN\name", as MapUser gives it) for reading: the account may pass
// through it, list it and read its files (the script, and the output files made there later,
// which inherit the grant), never add or change anything; the service keeps all access; no one
// else gets any. FALSE with the last error (an unknown account: LookupAccountNameA's error).
BOOL GrantSpoolDirectory(const std::string& path, const char* account);

// The pool of ready directories beside the spool root `root` (the folder <root>.pool, which only
// the service may use): StartSpoolPool deletes the folder with whatever it holds, makes it again
// and starts a thread that keeps it stocked with empty private directories, for
// CreateSpoolDirectory to rename into the root. TRUE when the pool runs; FALSE with the last error
// when its folder could not be made (new directories are then made one by one, as without a
// pool). StopSpoolPool ends that thread and stops handing directories out; the ones made stay for
// the next start to delete. Called at start-up and shutdown, from one thread.
BOOL StartSpoolPool(const std::string& root);
void StopSpoolPool();

// Makes the empty file `path` (a job's script, in its spool directory) for its owner's local
// account `account` ("DOMAIN\\name"): a ready file of the pool renamed there while a pool runs,
// else a file made now, replacing a file left at `path`; the service may read and write it, the
// account only read it (what the grant of GrantSpoolDirectory gives the directory's new files),
// no one else anything. FALSE with the last error: ERROR_NOT_SUPPORTED when the file system keeps
// no ACLs (the file is then there, with the service's default mode), else the failed call's error
// (nothing is left at `path`, but for a file there that could not be deleted).
BOOL CreateSpoolFile(const std::string& path, const char* account);

// Deletes the job's spool key; errors are ignored.
void DeleteSpoolKey(const char* job_id);

// Whether some spool key's DirName is `name` (ignoring case); TRUE as well when the spool key
// cannot be opened, so that nothing is deleted then.
BOOL IsSpoolDirectoryOwned(const char* name);

// Deletes everything under `path` (ending with a backslash) and then the directory. A file that
// cannot be deleted even after its attributes are reset stops the deletion.
void DeleteDirectoryTree(const std::string& path);

// Start-up: every directory JOB*.* under `root` that no spool key names is reported
// (kEventSpoolDirectoryDeleted) and deleted. Files and owned directories stay.
void CleanSpoolRoot(const std::string& root);

}  // namespace job
