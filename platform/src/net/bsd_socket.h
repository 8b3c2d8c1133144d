// Private: the net area's side of the BSD socket calls, in types that are neither Win32's nor the
// system's, so that the Win32 calls (winsock.cc) and the system headers (bsd_socket.cc) never meet
// in one file. IPv4 addresses and ports are in network byte order. Every failure leaves a WSA
// code in the last error, translated by the area's one table (wsa_error.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::net {

// WSA codes for an errno value and for a resolver answer (an EAI_* code, with errno for
// EAI_SYSTEM): the one translation table of the net area.
DWORD WsaFromErrno(int error_number);
DWORD WsaFromResolver(int resolver_code, int error_number);

// A new IPv4 stream socket (close-on-exec): its descriptor, or -1.
int OpenStreamSocket();

bool Bind(int fd, uint32_t address, uint16_t port);
bool Connect(int fd, uint32_t address, uint16_t port);
bool Listen(int fd, int backlog);
// The connected descriptor (close-on-exec) and the peer's address, or -1.
int Accept(int fd, uint32_t* address, uint16_t* port);
bool LocalAddress(int fd, uint32_t* address, uint16_t* port);
// `how`: 0 receiving, 1 sending, 2 both (the values of SD_* and SHUT_*).
bool Shutdown(int fd, int how);

// Sends every byte (without SIGPIPE): the count, or -1.
long SendAll(int fd, const void* data, size_t size);
// Receives what has arrived, at most `size` bytes, waiting for at least one: the count, 0 at the
// end of the stream, or -1.
long ReceiveSome(int fd, void* data, size_t size);

bool SetReuseAddress(int fd, bool on);
bool SetLinger(int fd, bool on, int seconds);
// The longest wait of a receive (or a send) in milliseconds; 0: no limit. A wait that runs out
// fails with WSAETIMEDOUT.
bool SetTimeout(int fd, bool receive, DWORD milliseconds);

// The IPv4 addresses of `name` and its canonical name.
bool Resolve(const char* name, std::string* canonical, std::vector<uint32_t>* addresses);
// The system's host name.
bool HostName(std::string* name);

}  // namespace platform::net
