// The batch pipe's descriptor: a NULL DACL, built afresh for each instance.
#include "host/pipe_descriptor.h"

#include "host/status_text.h"
#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/memory.h"
#include "resources/identifiers.h"

// Builds a security descriptor in LocalAlloc memory, which the caller owns and frees with
// LocalFree. The start-up variant calls a builder passed to it and turns a failure into an event.
PSECURITY_DESCRIPTOR BuildPipeDescriptor() {
  auto* descriptor =
      static_cast<PSECURITY_DESCRIPTOR>(LocalAlloc(LMEM_ZEROINIT, SECURITY_DESCRIPTOR_MIN_LENGTH));
  if (!descriptor) return nullptr;
  if (InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) &&
      SetSecurityDescriptorDacl(descriptor, TRUE, nullptr, FALSE))
    return descriptor;
  // LocalFree may change the last error, so the cause is kept across it for the caller to read.
  DWORD error = GetLastError();
  LocalFree(descriptor);
  SetLastError(error);
  return nullptr;
}

PSECURITY_DESCRIPTOR BuildStartupPipeDescriptor(PSECURITY_DESCRIPTOR (*build)()) {
  PSECURITY_DESCRIPTOR descriptor = build();
  if (descriptor) return descriptor;
  StatusText status;
  status.SetError(GetLastError());
  status.Report(0, EVENTLOG_ERROR_TYPE, kEventDescriptorNotBuilt, nullptr, 0, {});
  return nullptr;
}
