// The request server's limits in force, read from the Server key.
#include "request/limits.h"

#include <atomic>

namespace {

// Five separate atomics let connection threads read a limit while another thread stores new ones.
// Nothing joins the five, so a reader may briefly see a mix of old and new values.
std::atomic<DWORD> g_request_timeout{kDefaultRequestTimeoutMs};
std::atomic<DWORD> g_transfer_idle_timeout{kDefaultTransferIdleTimeoutMs};
std::atomic<DWORD> g_account_connections{kDefaultAccountConnections};
std::atomic<DWORD> g_max_request_body{kDefaultMaxRequestBody};
std::atomic<DWORD> g_max_connections{kDefaultMaxConnections};

// Zero stands for "not set", so writing 0 cannot switch a limit off.
DWORD OrDefault(DWORD value, DWORD fallback) { return value ? value : fallback; }

DWORD ReadDword(HKEY key, const char* name, DWORD fallback) {
  DWORD value = 0, size = sizeof value, type = 0;
  // `size` goes in as the room in `value` and comes back as the length found. A missing value,
  // another type or another length gives the fallback.
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return fallback;
  return OrDefault(value, fallback);
}

}  // namespace

RequestLimits LoadRequestLimits(HKEY server_key) {
  RequestLimits limits;
  limits.request_timeout_ms = ReadDword(server_key, kRequestTimeoutValue, kDefaultRequestTimeoutMs);
  limits.transfer_idle_timeout_ms =
      ReadDword(server_key, kTransferIdleTimeoutValue, kDefaultTransferIdleTimeoutMs);
  limits.account_connections =
      ReadDword(server_key, kAccountConnectionsValue, kDefaultAccountConnections);
  limits.max_request_body = ReadDword(server_key, kMaxRequestBodyValue, kDefaultMaxRequestBody);
  limits.max_connections = ReadDword(server_key, kMaxConnectionsValue, kDefaultMaxConnections);
  // Loading also puts the limits in force; the caller gets a copy of what was stored.
  SetRequestLimits(limits);
  return limits;
}

// Zeros are replaced here as well, because a caller may pass limits that did not come through
// ReadDword.
void SetRequestLimits(const RequestLimits& limits) {
  g_request_timeout.store(OrDefault(limits.request_timeout_ms, kDefaultRequestTimeoutMs));
  g_transfer_idle_timeout.store(
      OrDefault(limits.transfer_idle_timeout_ms, kDefaultTransferIdleTimeoutMs));
  g_account_connections.store(OrDefault(limits.account_connections, kDefaultAccountConnections));
  g_max_request_body.store(OrDefault(limits.max_request_body, kDefaultMaxRequestBody));
  g_max_connections.store(OrDefault(limits.max_connections, kDefaultMaxConnections));
}

// A snapshot made of five loads; a store running alongside can fall between two of them.
RequestLimits CurrentRequestLimits() {
  RequestLimits limits;
  limits.request_timeout_ms = g_request_timeout.load();
  limits.transfer_idle_timeout_ms = g_transfer_idle_timeout.load();
  limits.account_connections = g_account_connections.load();
  limits.max_request_body = g_max_request_body.load();
  limits.max_connections = g_max_connections.load();
  return limits;
}
