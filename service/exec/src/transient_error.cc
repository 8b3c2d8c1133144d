// The transient launch and routing errors.
#include "exec/transient_error.h"

#include "qclient/protocol.h"

namespace exec {

bool IsTransientError(DWORD code) {
  switch (code) {
    case 4:     // ERROR_TOO_MANY_OPEN_FILES
    case 8:     // ERROR_NOT_ENOUGH_MEMORY
    case 14:    // ERROR_OUTOFMEMORY
    case 39:    // ERROR_HANDLE_DISK_FULL
    case 71:    // ERROR_REQ_NOT_ACCEP
    case 89:    // ERROR_NO_PROC_SLOTS
    case 112:   // ERROR_DISK_FULL
    case 155:   // ERROR_TOO_MANY_TCBS
    case 164:   // ERROR_MAX_THRDS_REACHED
    case 170:   // ERROR_BUSY
    case 1237:  // ERROR_RETRY
    case BATCH_ERR_SERVER_STOPPING:
    case BATCH_ERR_QUEUE_CLOSED:
      return true;
    default:
      return false;
  }
}

}  // namespace exec
