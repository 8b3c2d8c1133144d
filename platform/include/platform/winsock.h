// Windows Sockets over the system's BSD sockets: the library's start count, stream sockets of
// IPv4 as handles of the handle table, the resolver's host entries, and the WSA error codes that
// every failure leaves in the thread's last-error value (WSAGetLastError reads it).
// Callers include this header and no system socket header: the names here are the Win32 ones
// (socket, connect, send, ...) with the Win32 types, so the two sets cannot meet in one file.
#pragma once

#include "platform/error.h"
#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

typedef UINT_PTR SOCKET;
typedef unsigned short u_short;
typedef unsigned long u_long;  // as the C library spells it; values stay within 32 bits

#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<UINT_PTR>(0)))
#define SOCKET_ERROR (-1)

#define AF_UNSPEC 0
#define AF_INET 2
#define PF_INET AF_INET
#define SOCK_STREAM 1
#define IPPROTO_TCP 6
#define INADDR_ANY 0x00000000u
#define INADDR_LOOPBACK 0x7f000001u
#define INADDR_NONE 0xffffffffu

#define SOL_SOCKET 0xffff
#define SO_REUSEADDR 0x0004
#define SO_LINGER 0x0080
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define SOMAXCONN 0x7fffffff
#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

struct in_addr {
  union {
    struct {
      BYTE s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    DWORD S_addr;  // network byte order
  } S_un;
};
#define s_addr S_un.S_addr

struct sockaddr {
  u_short sa_family;
  char sa_data[14];
};

struct sockaddr_in {
  short sin_family;  // AF_INET
  u_short sin_port;  // network byte order
  struct in_addr sin_addr;
  char sin_zero[8];
};

struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;  // null-ended; each entry h_length bytes in network byte order
};
#define h_addr h_addr_list[0]

struct linger {
  u_short l_onoff;
  u_short l_linger;  // seconds
};

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

// Starts the socket library for the caller: every successful call counts once, and WSACleanup
// takes one count away. Versions 1.1 up to 2.2 are served (a higher request is granted 2.2);
// returns 0 and fills *data, or the error itself (WSAVERNOTSUPPORTED for a version below 1.1,
// WSAEFAULT for a null `data`), which is not left in the last error. Any thread may call it.
int WSAStartup(WORD version_requested, LPWSADATA data);

// Takes back one count of WSAStartup: 0, or SOCKET_ERROR with WSANOTINITIALISED when the count
// is already 0. Sockets still open stay usable until closed (the library does not close them).
int WSACleanup();

// The calling thread's last error (the same value as GetLastError) and its setter.
int WSAGetLastError();
void WSASetLastError(int error);

// The calls below fail with WSANOTINITIALISED while the start count is 0 (socket, gethostbyname,
// gethostname); calls on a SOCKET that is not one fail with WSAENOTSOCK. Every failure leaves a
// WSA code mapped from errno (or from the resolver's answer) by the one table of the net area.

// A new socket: AF_INET with SOCK_STREAM and protocol 0 or IPPROTO_TCP; other families are
// WSAEAFNOSUPPORT, other types WSAESOCKTNOSUPPORT. INVALID_SOCKET on failure. The descriptor is
// not inherited by processes the caller starts.
SOCKET socket(int family, int type, int protocol);

// Closes the socket: a thread blocked on it (recv, accept) returns with an error at once. 0, or
// SOCKET_ERROR (WSAENOTSOCK for a value that is not an open socket).
int closesocket(SOCKET s);

// bind, listen, connect, getsockname and shutdown as the BSD calls, for sockaddr_in addresses
// (a size below sizeof(sockaddr_in) is WSAEFAULT): 0 or SOCKET_ERROR. Typical errors: bind
// WSAEADDRINUSE (the port is taken), WSAEACCES (a port below 1024 without the privilege);
// connect WSAECONNREFUSED (nobody listens), WSAETIMEDOUT, WSAENETUNREACH. connect blocks.
int bind(SOCKET s, const struct sockaddr* address, int size);
int listen(SOCKET s, int backlog);
int connect(SOCKET s, const struct sockaddr* address, int size);
int getsockname(SOCKET s, struct sockaddr* address, int* size);
int shutdown(SOCKET s, int how);

// Waits for a connection and returns its new socket (INVALID_SOCKET on failure); *address and
// *size, when given, receive the peer's address.
SOCKET accept(SOCKET s, struct sockaddr* address, int* size);

// Sends all `length` bytes before it returns (a blocking socket's send, as Win32's): the number
// sent, or SOCKET_ERROR. A peer that has gone is WSAECONNRESET (never a signal); `flags` must
// be 0 (others are WSAEOPNOTSUPP).
int send(SOCKET s, const char* buffer, int length, int flags);

// Receives up to `length` bytes, blocking until some arrive: their number, 0 when the peer has
// closed its side, SOCKET_ERROR on failure (WSAECONNRESET for a reset connection). `flags` 0.
int recv(SOCKET s, char* buffer, int length, int flags);

// SOL_SOCKET options SO_REUSEADDR (an int or BOOL), SO_LINGER (struct linger; l_onoff with
// l_linger 0 resets the connection at close), SO_RCVTIMEO and SO_SNDTIMEO (a DWORD of
// milliseconds, 0 for none: a recv or send that waits longer fails with WSAETIMEDOUT); others are
// WSAENOPROTOOPT.
int setsockopt(SOCKET s, int level, int name, const char* value, int size);

// The IPv4 addresses of `name` (a host name or a dotted address), in storage of the calling
// thread that the next gethostbyname of that thread replaces. Null on failure with
// WSAHOST_NOT_FOUND (the name server says no such host), WSATRY_AGAIN (no answer now: a
// temporary condition), WSANO_RECOVERY, WSANO_DATA (the name has no IPv4 address) or
// WSANOTINITIALISED. A null name is WSAEFAULT.
struct hostent* gethostbyname(const char* name);

// This computer's host name (the system's, not the computer name setting). 0, or SOCKET_ERROR
// with WSAEFAULT when the buffer is null or too small for the name and its NUL. Pass an int
// `size`: a size_t argument would pick the C library's function of the same name.
int gethostname(char* name, int size);

// Byte order and the dotted form.
u_short htons(u_short value);
u_short ntohs(u_short value);
u_long htonl(u_long value);
u_long ntohl(u_long value);
// The address of a dotted text "a.b.c.d" in network byte order; INADDR_NONE when it is not one.
u_long inet_addr(const char* text);

#pragma GCC visibility pop
