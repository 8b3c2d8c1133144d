// Private: the service control manager's database, kept in the registry as one key per service
// under HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services with the values ImagePath, Type,
// Start, ErrorControl, DisplayName and ObjectName (and DeleteFlag while a running service waits to
// be removed). Every function returns a Win32 error code.
#pragma once

#include <string>

#include "platform/types.h"

namespace platform {

struct ServiceConfig {
  std::string name;  // as stored (names match without regard to case)
  std::string display_name;
  std::string image_path;
  DWORD type = 0;
  DWORD start = 0;
  DWORD error_control = 0;
  bool delete_pending = false;
};

// Creates the Services key if it is missing (ERROR_ACCESS_DENIED for callers that may not).
DWORD OpenServiceDatabase();
// ERROR_SERVICE_DOES_NOT_EXIST when there is no such service.
DWORD ReadServiceConfig(const std::string& name, ServiceConfig* config);
// ERROR_SERVICE_EXISTS, ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_DUPLICATE_SERVICE_NAME.
DWORD CreateServiceEntry(const ServiceConfig& config);
// Removes the service's key with everything under it.
DWORD DeleteServiceEntry(const std::string& name);
DWORD MarkServiceForDelete(const std::string& name);

}  // namespace platform
