// The request server's limits, which keep hostile or broken clients from holding the service: how
// long a client may take to send its request (and again to take its reply), how long a file
// transfer's stream may stand still, how many connections one account may hold at once, how many
// the service holds at once in all (each has a thread of its own, so this bounds the service's
// threads), and the largest request body. They are REG_DWORD values of the Server key, read at
// start-up; a value that is absent, of another type or 0 leaves its default.
#pragma once

#include "platform/registry.h"
#include "platform/types.h"

// Registry value names under the Server key.
inline constexpr const char kRequestTimeoutValue[] = "requesttimeout";
inline constexpr const char kTransferIdleTimeoutValue[] = "transferidletimeout";
inline constexpr const char kAccountConnectionsValue[] = "accountconnections";
inline constexpr const char kMaxRequestBodyValue[] = "maxrequestbody";
inline constexpr const char kMaxConnectionsValue[] = "maxconnections";

// A local client sends a request of a few kilobytes in well under a millisecond; 30 s leaves room
// for a loaded machine and still frees an idle connection soon.
inline constexpr DWORD kDefaultRequestTimeoutMs = 30'000;
inline constexpr DWORD kDefaultTransferIdleTimeoutMs = 60'000;
// Enough for any one user's tools and scripts at once; a few hundred accounts fit in the
// process's descriptors.
inline constexpr DWORD kDefaultAccountConnections = 32;
// Every connection holds a thread (its stack is reserved address space, touched only as it is
// used) and a descriptor: a thousand clients at once fit the service and the usual limit of a
// process's descriptors raised to a few thousand. It should stay well above
// kDefaultAccountConnections, so that no one account can fill it.
inline constexpr DWORD kDefaultMaxConnections = 1024;
// The largest real request is a submission, whose environment block is bounded by the system's
// limit on a process's arguments and environment (2 MiB by default), with security descriptors of
// at most 64 KiB each; 8 MiB leaves four times that.
inline constexpr DWORD kDefaultMaxRequestBody = 8u * 1024 * 1024;

struct RequestLimits {
  DWORD request_timeout_ms = kDefaultRequestTimeoutMs;             // requesttimeout
  DWORD transfer_idle_timeout_ms = kDefaultTransferIdleTimeoutMs;  // transferidletimeout
  DWORD account_connections = kDefaultAccountConnections;          // accountconnections
  DWORD max_request_body = kDefaultMaxRequestBody;                 // maxrequestbody
  DWORD max_connections = kDefaultMaxConnections;                  // maxconnections
};

// Reads the five values from the open Server key (missing ones keep their defaults), puts them in
// force and returns them. Nothing is written back.
RequestLimits LoadRequestLimits(HKEY server_key);

// Puts `limits` in force (0 fields take their defaults); any thread, at any time. Connections
// already admitted keep the deadlines they have.
void SetRequestLimits(const RequestLimits& limits);

// The limits in force.
RequestLimits CurrentRequestLimits();
