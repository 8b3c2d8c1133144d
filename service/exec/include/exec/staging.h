// File staging: the forms of file names (local, \\host\path, host:path), the lists of input and
// output files, fetching a job's input files before it runs and returning its output after.
// Fetches, returns and removals run on a thread that impersonates the job's owner.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace exec {

// The local path of `name`, or false for a name on another host: \\<this computer>\path gives
// path, \\host alone is local as written, host:path (a ':' at the third character or later) is
// remote, anything else (C:\dir\file included) is local.
bool LocalPathOf(const std::string& name, std::string* local_path);

// `name` resolved against `directory` (drive form): X:... unchanged, \path after the directory's
// drive, anything else appended after a backslash. Multi-byte characters stay whole.
std::string ResolveAgainstDirectory(const std::string& name, const std::string& directory);

// The name a copy of an undelivered output file gets in the home directory: the first 8
// characters of the job id without dots, '.', then "o" (index -1), "e" (-2) or "s%2d" (1..99).
// Empty for any other index.
std::string SaveCopyName(const std::string& job_id, int index);

// Copies a local source to `target` (overwriting), or fetches a remote one from its host. 0 or a
// Win32 code.
DWORD FetchInputFile(const std::string& source, const std::string& target,
                     const std::string& owner);

// Delivers `local_file` to `destination` (local copy or to another host). On failure reports the
// event and keeps a copy in `home_directory` under SaveCopyName(job_id, index); *saved_result is
// 0 when the copy was kept, else that copy's error. 0 or the delivery's Win32 code.
DWORD ReturnOutputFile(const std::string& destination, const std::string& local_file,
                       const std::string& home_directory, const std::string& owner,
                       const std::string& job_id, int index, DWORD* saved_result);

// Deletes the local files of the InFiles entries (resolved against `home_directory`) before the
// entry `stop_before` (an index into `entries`), or of all entries when it is -1.
void RemoveInputFiles(const std::vector<std::string>& entries, const std::string& home_directory,
                      int stop_before = -1);

}  // namespace exec
