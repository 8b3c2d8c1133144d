// Status texts: the commands' shared ones (tools/service_status.h) under qadmin's name.
#include "status_text.h"

#include "tools/service_status.h"

namespace qadmin {

bool IsServiceCode(DWORD status) { return tools::IsServiceCode(status); }

std::string StatusText(DWORD status) { return tools::ServiceStatusText(status); }

int StatusFailure(const std::string& what, DWORD status) {
  return tools::StatusFailure("qadmin", what, status);
}

}  // namespace qadmin
