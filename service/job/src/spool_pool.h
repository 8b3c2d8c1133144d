// Private: the pool of ready spool directories (see StartSpoolPool in spool.h) and the private
// directory that both the pool and a job's own creation make.
#pragma once

#include <string>

namespace job {

// Makes the directory `path` with a descriptor that admits the service's own account only; false
// with the last error (ERROR_ALREADY_EXISTS when something of that name is there).
bool MakePrivateDirectory(const std::string& path);

// Renames a ready directory of the pool to `path` (a new name in the spool root). True when the
// directory is there; false with the last error otherwise: ERROR_NO_MORE_ITEMS when no pool runs
// or it has none ready, ERROR_ALREADY_EXISTS when `path` is taken (the ready directory then stays
// in the pool for the next name), another error when the rename failed (that directory is
// dropped). Any thread may call it.
bool TakeReadyDirectory(const std::string& path);

}  // namespace job
