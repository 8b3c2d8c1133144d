// Private: the pool of ready spool directories and files (see StartSpoolPool in spool.h) and the
// private directory that both the pool and a job's own creation make.
#pragma once

#include <string>

namespace job {

// Makes the directory `path` with a descriptor that admits the service's own account only; false
// with the last error (ERROR_ALREADY_EXISTS when something of that name is there).
bool MakePrivateDirectory(const std::string& path);

// Makes the empty file `path` with the service's default mode (spool.cc); false with the last
// error (ERROR_FILE_EXISTS when something of that name is there).
bool MakeEmptyFile(const std::string& path);

// Renames a ready directory of the pool to `path` (a new name in the spool root). True when the
// directory is there; false with the last error otherwise: ERROR_NO_MORE_ITEMS when no pool runs
// or it has none ready, ERROR_ALREADY_EXISTS when `path` is taken (the ready directory then stays
// in the pool for the next name), another error when the rename failed (that directory is
// dropped). Any thread may call it.
bool TakeReadyDirectory(const std::string& path);

// The same for a ready empty file of the pool (made by the service with its default mode, in the
// folder only the service may enter), renamed to `path`.
bool TakeReadyFile(const std::string& path);

}  // namespace job
