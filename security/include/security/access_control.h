// Access control of the batch server and its queues. The server's descriptor says who may operate
// and administer the service; each queue's descriptor says who may submit into it; job requests
// also accept the job's owner. Descriptors are private object descriptors kept by the objects above
// this library, reached through a SecuredObject, and written through to the object's registry key
// as the value "pSD". Checks run on connection threads against the token of the pipe's client.
#pragma once

#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sync.h"

// Access rights: the same three bits serve the server and every queue.
#define BATCH_ACCESS_SUBMIT 0x0001u      // queue: submit a job into it, or move one into it
#define BATCH_ACCESS_OPERATE 0x0002u     // server: queue states, job sweeps, shutdown, others' jobs
#define BATCH_ACCESS_ADMINISTER 0x0008u  // server: configuration, descriptor, create/delete queues
#define BATCH_ACCESS_ALL 0x000Bu

namespace security {

// The one generic mapping of the server and every queue: read -> submit, write -> operate,
// execute -> administer, all -> all three.
extern const GENERIC_MAPPING BatchGenericMapping;

// The name of the registry value that holds an object's whole self-relative descriptor.
inline constexpr const char kDescriptorValue[] = "pSD";

// What the server or a queue lends this library: where its descriptor lives (a private object
// descriptor, released by the owner with DestroyPrivateObjectSecurity; *descriptor null = none),
// the lock that guards it (null: the caller guarantees no concurrent use), and the open registry
// key that receives "pSD" (needs KEY_QUERY_VALUE and KEY_SET_VALUE). The object keeps ownership of
// all three; this library only reads and replaces *descriptor under *lock.
struct SecuredObject {
  PSECURITY_DESCRIPTOR* descriptor = nullptr;
  CRITICAL_SECTION* lock = nullptr;
  HKEY key = nullptr;
};

// ---- Descriptors -----------------------------------------------------------------------------

// A new private descriptor whose owner and group come from the process token and whose DACL holds
// one ACE: access-allowed, BUILTIN\Administrators, operate and administer (0xA). The DACL keeps
// 1024 bytes. Null with the last error on failure. Release with DestroyPrivateObjectSecurity.
PSECURITY_DESCRIPTOR BuildDefaultServerSD();

// The same with a NULL DACL: everyone may submit into the queue.
PSECURITY_DESCRIPTOR BuildDefaultQueueSD();

// The start-up step for an object whose *descriptor holds its freshly built default: when the key
// has no "pSD" value, or an empty one, the default is written there; otherwise the stored bytes
// must form a valid self-relative descriptor (else ERROR_INVALID_SECURITY_DESCR) and their DACL
// replaces the default's (owner and group stay the default's). FALSE with the last error when the
// value cannot be read or written, the token cannot be opened or the DACL cannot be applied;
// *descriptor then still holds the default.
BOOL ApplyStoredDescriptor(SecuredObject& object);

// The DACL a client may give the server: a descriptor without a DACL, with a NULL one or with one
// without ACEs becomes a copy of the default server descriptor. Otherwise only access-allowed ACEs
// whose mask lies within operate | administer survive (inherit-only ACEs, which grant nothing on
// the server itself, are removed too), the first Administrators ACE must carry exactly 0xA (an
// Administrators ACE with 0x2 or 0x8 alone is removed), and when none does, one with 0xA is
// appended at the end — in place when the DACL has room, else in a grown copy. The result is `sd`
// itself (changed in place) or a new copy that the caller frees with LocalFree; null with the last
// error on failure (`sd` may then be partly filtered). `sd` must be self-relative.
PSECURITY_DESCRIPTOR FilterServerDacl(PSECURITY_DESCRIPTOR sd);

// The DACL a client may give a queue: no DACL or a NULL one (open to everyone) and an empty one
// (nobody may submit) stay as they are; otherwise only access-allowed ACEs with mask exactly
// submit (0x1) survive. Returns `sd` changed in place, or null with the last error.
PSECURITY_DESCRIPTOR FilterQueueDacl(PSECURITY_DESCRIPTOR sd);

// Replace the object's DACL with the filtered DACL of `sd`, the `length` bytes of a self-relative
// descriptor sent by a client (checked with platform::IsValidRelativeSecurityDescriptor first), and
// write the whole new descriptor to "pSD", both under the object's lock. `sd` may be changed by the
// filter. FALSE with the last error when the descriptor is invalid (ERROR_INVALID_SECURITY_DESCR),
// the filter or the token fails, the DACL cannot be applied, or "pSD" cannot be written; the
// descriptor in force and "pSD" are then unchanged.
BOOL SetServerSD(SecuredObject& server, PSECURITY_DESCRIPTOR sd, DWORD length);
BOOL SetQueueSD(SecuredObject& queue, PSECURITY_DESCRIPTOR sd, DWORD length);

// A LocalAlloc copy of the object's current descriptor (for the information replies), its size in
// *length. Null with ERROR_NO_SECURITY_ON_OBJECT when the object has none.
PSECURITY_DESCRIPTOR CopyObjectDescriptor(SecuredObject& object, LPDWORD length);

// ---- Checks ----------------------------------------------------------------------------------
// Each check impersonates the pipe's client only long enough to open its token (a request must have
// been read from the pipe first), reverts at once, and holds the object's lock while it reads the
// descriptor and calls AccessCheck. A denial is FALSE with the reason in the last error
// (ERROR_ACCESS_DENIED when the check was made and refused).

// Whether the pipe's client holds `right` on the server: exactly BATCH_ACCESS_OPERATE or
// BATCH_ACCESS_ADMINISTER (any other mask is refused with ERROR_INVALID_PARAMETER before any
// check). A server without a valid descriptor denies.
BOOL CheckServerAccess(SecuredObject& server, HANDLE pipe, DWORD right);

// Whether the pipe's client may submit into the queue. A queue without a valid descriptor grants.
BOOL CheckQueueAccess(SecuredObject& queue, HANDLE pipe);

// The same for the calling thread's own impersonation token (for moves the server makes without a
// client); a thread that does not impersonate is denied (ERROR_NO_TOKEN).
BOOL CheckQueueAccessAsThread(SecuredObject& queue);

// Test bits of CheckJobAccess.
#define JOB_ACCESS_OWNER_TEST 0x1u
#define JOB_ACCESS_OPERATOR_TEST 0x2u

// Whether the pipe's client may act on a job whose owner is `owner` ("host\account"). The owner
// test (JOB_ACCESS_OWNER_TEST) passes when `requester` names the owner (the hosts ignoring case,
// the accounts as the platform's account lookup matches them: exactly for Unix accounts, whose
// names are case-sensitive) and is the client's own authenticated identity: this computer's name
// (ignoring case), a backslash and the account name of the client's token (exactly). The
// operator test (JOB_ACCESS_OPERATOR_TEST) passes when the client holds BATCH_ACCESS_OPERATE on
// `server`. The owner test is tried first.
BOOL CheckJobAccess(const char* owner, HANDLE pipe, const char* requester, DWORD tests,
                    SecuredObject& server);

}  // namespace security
