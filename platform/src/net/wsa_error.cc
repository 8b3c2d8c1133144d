// The net area's one translation table: errno values of the socket calls and the resolver's
// EAI_* answers to WSA codes. Only an authoritative "no such name" is WSAHOST_NOT_FOUND; a
// resolver that could not get an answer now is WSATRY_AGAIN, which callers treat as temporary.
#include <netdb.h>

#include <cerrno>

#include "net/bsd_socket.h"
#include "platform/error.h"

namespace platform::net {
namespace {

enum class Source { kErrno, kResolver };

struct Translation {
  Source source;
  int code;
  DWORD wsa;
};

// clang-format off
constexpr Translation kTable[] = {
    {Source::kErrno, EINTR, WSAEINTR},
    {Source::kErrno, EBADF, WSAEBADF},
    {Source::kErrno, EACCES, WSAEACCES},
    {Source::kErrno, EPERM, WSAEACCES},
    {Source::kErrno, EFAULT, WSAEFAULT},
    {Source::kErrno, EINVAL, WSAEINVAL},
    {Source::kErrno, EMFILE, WSAEMFILE},
    {Source::kErrno, ENFILE, WSAEMFILE},
    {Source::kErrno, EAGAIN, WSAEWOULDBLOCK},
    {Source::kErrno, EINPROGRESS, WSAEINPROGRESS},
    {Source::kErrno, EALREADY, WSAEALREADY},
    {Source::kErrno, ENOTSOCK, WSAENOTSOCK},
    {Source::kErrno, EDESTADDRREQ, WSAEDESTADDRREQ},
    {Source::kErrno, EMSGSIZE, WSAEMSGSIZE},
    {Source::kErrno, EPROTOTYPE, WSAEPROTOTYPE},
    {Source::kErrno, ENOPROTOOPT, WSAENOPROTOOPT},
    {Source::kErrno, EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {Source::kErrno, ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {Source::kErrno, EOPNOTSUPP, WSAEOPNOTSUPP},
    {Source::kErrno, EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {Source::kErrno, EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {Source::kErrno, EADDRINUSE, WSAEADDRINUSE},
    {Source::kErrno, EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {Source::kErrno, ENETDOWN, WSAENETDOWN},
    {Source::kErrno, ENETUNREACH, WSAENETUNREACH},
    {Source::kErrno, ENETRESET, WSAENETRESET},
    {Source::kErrno, ECONNABORTED, WSAECONNABORTED},
    {Source::kErrno, ECONNRESET, WSAECONNRESET},
    // Sending to a peer that has gone: Win32 reports the reset, not a broken pipe.
    {Source::kErrno, EPIPE, WSAECONNRESET},
    {Source::kErrno, ENOBUFS, WSAENOBUFS},
    {Source::kErrno, ENOMEM, WSAENOBUFS},
    {Source::kErrno, EISCONN, WSAEISCONN},
    {Source::kErrno, ENOTCONN, WSAENOTCONN},
    {Source::kErrno, ESHUTDOWN, WSAESHUTDOWN},
    {Source::kErrno, ETIMEDOUT, WSAETIMEDOUT},
    {Source::kErrno, ECONNREFUSED, WSAECONNREFUSED},
    {Source::kErrno, EHOSTDOWN, WSAEHOSTDOWN},
    {Source::kErrno, EHOSTUNREACH, WSAEHOSTUNREACH},
    {Source::kResolver, EAI_NONAME, WSAHOST_NOT_FOUND},
    {Source::kResolver, EAI_AGAIN, WSATRY_AGAIN},
    {Source::kResolver, EAI_FAIL, WSANO_RECOVERY},
    {Source::kResolver, EAI_NODATA, WSANO_DATA},
    {Source::kResolver, EAI_ADDRFAMILY, WSANO_DATA},
    {Source::kResolver, EAI_FAMILY, WSAEAFNOSUPPORT},
    {Source::kResolver, EAI_SOCKTYPE, WSAESOCKTNOSUPPORT},
    {Source::kResolver, EAI_SERVICE, WSATYPE_NOT_FOUND},
    {Source::kResolver, EAI_MEMORY, WSAENOBUFS},
    {Source::kResolver, EAI_BADFLAGS, WSAEINVAL},
};
// clang-format on

DWORD Find(Source source, int code, DWORD otherwise) {
  for (const Translation& t : kTable)
    if (t.source == source && t.code == code) return t.wsa;
  return otherwise;
}

}  // namespace

DWORD WsaFromErrno(int error_number) {
  if (error_number == 0) return ERROR_SUCCESS;
  return Find(Source::kErrno, error_number, WSASYSCALLFAILURE);
}

DWORD WsaFromResolver(int resolver_code, int error_number) {
  if (resolver_code == 0) return ERROR_SUCCESS;
  // A system error of the resolver (no socket to the name server, say) is an answer not got now.
  if (resolver_code == EAI_SYSTEM)
    return error_number == ENOMEM ? WSAENOBUFS : static_cast<DWORD>(WSATRY_AGAIN);
  return Find(Source::kResolver, resolver_code, WSANO_RECOVERY);
}

}  // namespace platform::net
