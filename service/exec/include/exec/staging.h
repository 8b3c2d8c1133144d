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
// remote, anything else (C:\dir\file included) is local. The host is this computer when it has
// at most 15 characters and equals the computer name, letters compared as upper case.
bool LocalPathOf(const std::string& name, std::string* local_path);

// `name` resolved against `directory` (drive form): X:... unchanged, \path after the directory's
// drive, anything else appended after a backslash. Multi-byte characters stay whole. A name
// beginning with '/' counts as one beginning with a backslash (both separate here); no second
// backslash is put after a directory that ends with one; an empty directory leaves the name as
// it is.
std::string ResolveAgainstDirectory(const std::string& name, const std::string& directory);

// The base name of a file name: the part after its last slash, backslash or colon (the whole
// name when it has none). Multi-byte characters stay whole.
std::string BaseNameOf(const std::string& name);

// The two sides of an InFiles entry: "local=source", or a source alone, whose local name is then
// its base name. The local name is still to be resolved against the home directory.
void SplitInFileEntry(const std::string& entry, std::string* local_name, std::string* source);

// The two sides of an OutFiles entry: "destination=local", or a destination alone, whose local
// name is then its base name.
void SplitOutFileEntry(const std::string& entry, std::string* destination, std::string* local_name);

// The name a copy of an undelivered output file gets in the home directory: the first 8
// characters of the job id without dots, '.', then "o" (index -1), "e" (-2) or "s%2d" (1..99).
// Empty for any other index: past the 99th output file no copy is kept. A double-byte character
// that would straddle the eighth byte is left out; a '/', '\' or ':' of the id becomes '_', so
// the copy stays in the home directory.
std::string SaveCopyName(const std::string& job_id, int index);

// Copies a local source to `target` (overwriting), or fetches a remote one from its host. 0 or a
// Win32 code. Local files are read and written with the calling thread's identity (the owner's
// while it impersonates).
DWORD FetchInputFile(const std::string& source, const std::string& target,
                     const std::string& owner);

// Delivers `local_file` to `destination` (local copy or to another host). On failure reports the
// event and keeps a copy in `home_directory` under SaveCopyName(job_id, index); *saved_result is
// 0 when the copy was kept, else that copy's error. 0 or the delivery's Win32 code.
// The copy is made only where no file of that name exists (ERROR_FILE_EXISTS otherwise: an
// earlier copy or a file of the owner's is never overwritten); an index without a saved-copy name
// gives ERROR_CANNOT_MAKE. *saved_result is 0 after a delivery that succeeded.
DWORD ReturnOutputFile(const std::string& destination, const std::string& local_file,
                       const std::string& home_directory, const std::string& owner,
                       const std::string& job_id, int index, DWORD* saved_result);

// Deletes the local files of the InFiles entries (resolved against `home_directory`) before the
// entry `stop_before` (an index into `entries`), or of all entries when it is -1. A file that
// cannot be deleted has its attributes cleared and is deleted once more. Deletions are made with
// the calling thread's identity (the owner's while it impersonates); a symbolic link is removed
// itself, never what it points to.
void RemoveInputFiles(const std::vector<std::string>& entries, const std::string& home_directory,
                      int stop_before = -1);

}  // namespace exec
