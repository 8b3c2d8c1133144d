// SmtpConnect: resolving the mail host and connecting to it from a local port counted down from
// the first one, trying a refused connection six times with waits that double from 1 second.
#include <cstring>

#include "mail/smtp_client.h"
#include "platform/sync.h"

namespace mail {
namespace {

constexpr DWORD kFirstRetryDelayMs = 1000;
constexpr DWORD kLastRetryDelayMs = 16000;
// Ports from the first one down to first - kPortsToTry + 1 are tried.
constexpr int kPortsToTry = 511;

void Wait(const SmtpSettings& settings, DWORD milliseconds) {
  if (settings.sleep)
    settings.sleep(milliseconds);
  else
    Sleep(milliseconds);
}

// Binds `s` to the local port *port, lowering it while it is taken. A port that needs a
// privilege the caller lacks gives way to any free port (*port becomes 0 for the later attempts).
int BindLocal(SOCKET s, int* port, int lowest) {
  for (;;) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<u_short>(*port));
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) return kSmtpDone;
    int error = WSAGetLastError();
    if (error == WSAEACCES && *port != 0) {
      *port = 0;
      continue;
    }
    if (error != WSAEADDRINUSE || *port == 0) return kSmtpTemporary;
    if (--*port < lowest) return kSmtpTemporary;
  }
}

}  // namespace

int SmtpConnect(const SmtpSettings& settings, const char* host, SOCKET* result) {
  if (!host || !result) return kSmtpPermanent;
  hostent* entry = gethostbyname(host);
  if (!entry) return WSAGetLastError() == WSAHOST_NOT_FOUND ? kSmtpPermanent : kSmtpTemporary;
  sockaddr_in remote{};
  remote.sin_family = entry->h_addrtype;
  std::memcpy(&remote.sin_addr, entry->h_addr_list[0], sizeof remote.sin_addr);
  remote.sin_port = htons(settings.port);

  int port = settings.first_local_port;
  const int lowest = settings.first_local_port - kPortsToTry + 1;
  DWORD delay = kFirstRetryDelayMs;
  for (;;) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return kSmtpTemporary;
    if (BindLocal(s, &port, lowest) != kSmtpDone) {
      DWORD error = GetLastError();
      closesocket(s);
      SetLastError(error);
      return kSmtpTemporary;
    }
    if (connect(s, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
      const DWORD limit = settings.reply_timeout_ms;
      const char* value = reinterpret_cast<const char*>(&limit);
      if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, value, sizeof limit) != 0 ||
          setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, value, sizeof limit) != 0) {
        DWORD error = GetLastError();
        closesocket(s);
        SetLastError(error);
        return kSmtpTemporary;
      }
      *result = s;
      return kSmtpDone;
    }
    int error = WSAGetLastError();
    closesocket(s);
    if (error == WSAEINVAL || error == WSAECONNREFUSED) {
      if (delay > kLastRetryDelayMs) {
        SetLastError(error);
        return kSmtpTemporary;
      }
      Wait(settings, delay);
      delay *= 2;
      continue;
    }
    if (error == WSAEADDRINUSE && port != 0) {
      if (--port < lowest) {
        SetLastError(error);
        return kSmtpTemporary;
      }
      continue;
    }
    SetLastError(error);
    return kSmtpTemporary;
  }
}

}  // namespace mail
