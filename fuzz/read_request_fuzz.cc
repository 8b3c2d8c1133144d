// Fuzz target: arbitrary bytes as what a client writes on the batch pipe. A client connects to a
// real pipe instance, writes the bytes and closes; the service's side reads the request and, when
// it is accepted, writes the reply. An accepted request must carry the header's code and version
// and exactly the body that the bytes after the header decode to, and a body announced above the
// protocol maximum is never accepted. The maximum is set below the largest input, so that inputs
// fall on both sides of it; the body buffer grows as bytes arrive, so any announcement is cheap.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "fuzz_check.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/memory.h"
#include "platform/pipe.h"
#include "qclient/message_body.h"
#include "qclient/protocol.h"
#include "qclient/wire_io.h"
#include "request/codec.h"
#include "request/limits.h"

namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\FuzzRequest";
// Larger inputs could fill the socket's buffer before the server reads: the client writes first.
constexpr size_t kMaxInput = 64 * 1024;
constexpr DWORD kMaxBody = 2048;  // inputs are at most 4096 bytes (scripts/fuzz)

HANDLE server = INVALID_HANDLE_VALUE;
std::filesystem::path root;

using fuzz::Check;

void RemoveRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

DWORD Dword(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24);
}

bool SameBodies(const MessageBody& a, const MessageBody& b) {
  if (a.numberCount != b.numberCount || a.stringCount != b.stringCount ||
      a.string2Count != b.string2Count || a.blobCount != b.blobCount)
    return false;
  if (a.numberCount && std::memcmp(a.numbers, b.numbers, sizeof(DWORD) * a.numberCount) != 0)
    return false;
  for (DWORD i = 0; i < a.stringCount; ++i)
    if (std::strcmp(a.strings[i], b.strings[i]) != 0) return false;
  for (DWORD i = 0; i < a.string2Count; ++i)
    if (std::strcmp(a.strings2[i], b.strings2[i]) != 0) return false;
  for (DWORD i = 0; i < a.blobCount; ++i)
    if (a.blobs[i].length != b.blobs[i].length ||
        std::memcmp(a.blobs[i].data, b.blobs[i].data, a.blobs[i].length) != 0)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = std::filesystem::temp_directory_path() /
         ("qarden-fuzz-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(root);
  std::atexit(RemoveRoot);
  platform::SetInstanceRoot(root.string());
  RequestLimits limits;
  limits.max_request_body = kMaxBody;
  SetRequestLimits(limits);
  server = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 0, nullptr);
  Check(server != INVALID_HANDLE_VALUE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  // A stream that begins with another instance's local hello ("QRLH") is a handshake, which the
  // pipe consumes before the request: the request's bytes would not start at offset 0. The
  // handshake has tests of its own in the platform.
  if (size >= 4 && std::memcmp(data, "QRLH", 4) == 0) return 0;
  HANDLE client =
      CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  Check(client != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  Check(WriteAll(client, data, static_cast<DWORD>(size), &written) && written == size);
  CloseHandle(client);
  Check(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);

  MessageBody body;
  InitBody(&body);
  DWORD code = 0xFFFFFFFF;
  WORD version = 0xFFFF;
  if (ReadRequest(server, &body, &code, &version)) {
    Check(size >= 16);
    DWORD body_length = Dword(data + 12);
    Check(code == Dword(data + 8) && code <= qclient::kHighestRequestCode);
    Check(version == (data[4] | (data[5] << 8)) && version <= 1);
    Check(body_length <= size - 16 && body_length <= kMaxBody);
    MessageBody expected;
    InitBody(&expected);
    Check(DecodeBody(data + 16, body_length, &expected));
    Check(SameBodies(body, expected));
    FreeBody(&expected);
    // The client has gone, so the writes fail; the encoding and the write path still run.
    WriteReply(server, code, body, version);
  } else {
    Check(body.numberCount == 0 && body.numbers == nullptr && body.stringCount == 0 &&
          body.blobCount == 0);
  }
  FreeBody(&body);
  DisconnectNamedPipe(server);
  return 0;
}
