// e2e_transfer_client: one call of the client library towards another server, as the service's
// routing and staging make them or as a client program might, for the tests to run as any
// account and in any network namespace. Prints the result in hex (and a job id where one comes)
// and exits 0 whenever the call was made.
//   request SOURCE TARGET OWNER          PipeRequestFile
//   return DESTINATION LOCAL OWNER       PipeReturnFile
//   route QUEUE@HOST ID OWNER SCRIPT     PipeSubmitJob with a routed job record
//   submit HOST ORIGIN OWNER SCRIPT QUEUE [ID]  a submission with the origin (and job id) given
//   script HOST ID FILE                  the script transfer of job ID (code 32 without a path)
//   stall HOST ID FILE                   the script transfer of job ID sending half of FILE, then
//                                        waiting, without closing, until the server ends it
//   echo HOST                            an echo request (code 0)
//   forge ADDRESS PORT SOCKET KIND       a TCP handshake made by hand, with a credential from the
//                                        daemon at SOCKET: KIND bound (to this connection), stale
//                                        (bound to other nonces) or garbage (no credential)
#include <arpa/inet.h>
#include <munge.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/pipe_peer.h"
#include "qclient/batch_calls.h"
#include "qclient/client.h"
#include "qclient/message_body.h"
#include "qclient/protocol.h"
#include "qclient/submit_call.h"
#include "qclient/wire_io.h"

namespace {

struct Body : MessageBody {
  Body() { InitBody(this); }
  ~Body() { FreeBody(this); }
};

int Print(DWORD result, const std::string& extra = "") {
  std::printf("%08X%s%s\n", static_cast<unsigned>(result), extra.empty() ? "" : " ", extra.c_str());
  return 0;
}

DWORD Script(const char* host, const char* id, const char* file, bool stall = false) {
  Body request;
  AddNumber(1, &request);
  AddString(id, &request);
  AddString("", &request);
  AddString("", &request);
  qclient::BatchConnection connection;
  if (DWORD error = connection.Connect(host)) return error;
  if (DWORD status = connection.BeginTransfer(0, request)) return status;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DWORD written = 0;
  const DWORD size = static_cast<DWORD>(stall ? bytes.size() / 2 : bytes.size());
  if (!WriteAll(connection.handle(), bytes.data(), size, &written)) return GetLastError();
  // A whole script ends this side's stream; either way the server's close ends the exchange, so
  // what the server does with the script is done when this returns.
  if (!stall && !platform::EndPipeWrites(connection.handle())) return GetLastError();
  char ignored;
  DWORD got = 0;
  while (ReadFile(connection.handle(), &ignored, 1, &got, nullptr) && got > 0) {
  }
  return 0;
}

bool SendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}
bool ReceiveAll(int fd, void* buffer, size_t size) {
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
std::string U32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// The client's side of the TCP handshake, without checking the server, with a credential from
// the daemon at `socket` over the binding the server expects. Prints the server's verdict.
int Forge(const char* address, const char* port, const char* socket_path, const std::string& kind) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  inet_pton(AF_INET, address, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return Print(ERROR_BAD_NETPATH);
  const std::string pipe = "BatchPipe";
  std::string nonce(32, 'n');
  SendAll(fd, std::string("QRTC") + static_cast<char>(pipe.size()) + '\0' + pipe + nonce);
  char magic[4];
  std::string server_nonce(32, '\0');
  unsigned char length[4];
  if (!ReceiveAll(fd, magic, 4) || !ReceiveAll(fd, server_nonce.data(), 32) ||
      !ReceiveAll(fd, length, 4))
    return Print(ERROR_BROKEN_PIPE);
  std::string ignored(length[0] | length[1] << 8, '\0');
  ReceiveAll(fd, ignored.data(), ignored.size());
  std::string upper = "BATCHPIPE";
  std::string payload =
      "client\n" + (kind == "stale" ? std::string(32, 's') : server_nonce) + nonce + upper;
  munge_ctx_t ctx = munge_ctx_create();
  munge_ctx_set(ctx, MUNGE_OPT_SOCKET, socket_path);
  char* credential = nullptr;
  munge_err_t made =
      munge_encode(&credential, ctx, payload.data(), static_cast<int>(payload.size()));
  munge_ctx_destroy(ctx);
  std::string sent =
      made == EMUNGE_SUCCESS && kind != "garbage" ? credential : "MUNGE:AwQFAAB.forged.credential:";
  std::free(credential);
  SendAll(fd, U32(static_cast<uint32_t>(sent.size())) + sent);
  unsigned char verdict[4];
  if (!ReceiveAll(fd, verdict, 4)) return Print(ERROR_BROKEN_PIPE);
  ::close(fd);
  return Print(verdict[0] | verdict[1] << 8 | verdict[2] << 16 |
               static_cast<uint32_t>(verdict[3]) << 24);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return 2;
  const std::string& mode = a[0];
  if (mode == "request" && a.size() == 4)
    return Print(PipeRequestFile(a[1].c_str(), a[2].c_str(), a[3].c_str()));
  if (mode == "return" && a.size() == 4)
    return Print(PipeReturnFile(a[1].c_str(), a[2].c_str(), a[3].c_str()));
  if (mode == "route" && a.size() == 5) {
    RoutedJobRecord job{};
    job.jobId = a[2].data();
    job.owner = a[3].data();
    job.script = a[4].data();
    job.runPriority = 32;
    job.priority = 2000;
    job.origin = 1;
    return Print(PipeSubmitJob(a[1].c_str(), job));
  }
  if (mode == "submit" && (a.size() == 6 || a.size() == 7)) {
    BatchSubmission job;
    job.origin = static_cast<DWORD>(std::strtoul(a[2].c_str(), nullptr, 0));
    job.owner = a[3];
    job.script = a[4];
    job.queue = a[5];
    if (a.size() == 7) job.jobId = a[6];
    std::string id;
    DWORD status = BatchSubmitJob(job, a[1].c_str(), &id);
    return Print(status, id);
  }
  if (mode == "stall" && a.size() == 4)
    return Print(Script(a[1].c_str(), a[2].c_str(), a[3].c_str(), true));
  if (mode == "script" && a.size() == 4)
    return Print(Script(a[1].c_str(), a[2].c_str(), a[3].c_str()));
  if (mode == "echo" && a.size() == 2) {
    Body request;
    AddString("ping", &request);
    Body reply;
    return Print(qclient::CallBatchServer(a[1].c_str(), REQUEST_ECHO, 0, request, &reply));
  }
  if (mode == "forge" && a.size() == 5)
    return Forge(a[1].c_str(), a[2].c_str(), a[3].c_str(), a[4]);
  return 2;
}
