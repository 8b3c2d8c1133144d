// End-to-end test support: one raw exchange on the service's pipe, byte for byte, so that tests can
// send requests no well-behaved client would.
#pragma once

#include <cstring>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/memory.h"
#include "qclient/message_body.h"
#include "qclient/protocol.h"
#include "qclient/wire_io.h"

namespace e2e {

using Bytes = std::vector<BYTE>;

inline void PutDword(Bytes& out, DWORD value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

inline Bytes Header(DWORD code, DWORD length, WORD version = 0,
                    DWORD magic = qclient::kMessageMagic) {
  Bytes out;
  PutDword(out, magic);
  out.push_back(static_cast<BYTE>(version));
  out.push_back(static_cast<BYTE>(version >> 8));
  out.push_back(0), out.push_back(0);
  PutDword(out, code);
  PutDword(out, length);
  return out;
}

inline Bytes Encoded(const MessageBody& body) {
  BYTE* buffer = nullptr;
  DWORD size = 0;
  if (!EncodeBody(body, &buffer, &size)) return {};
  Bytes bytes(buffer, buffer + size);
  LocalFree(buffer);
  return bytes;
}

inline Bytes Request(DWORD code, const Bytes& body, WORD version = 0) {
  Bytes out = Header(code, static_cast<DWORD>(body.size()), version);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Writes `request` on a new connection and returns everything the service sent back until it
// closed; empty with *open_error set when the pipe could not be opened.
inline Bytes Exchange(const Bytes& request, DWORD* open_error = nullptr) {
  HANDLE pipe = CreateFileA(qclient::kBatchPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    if (open_error) *open_error = GetLastError();
    return {};
  }
  DWORD written = 0;
  WriteAll(pipe, request.data(), static_cast<DWORD>(request.size()), &written);
  Bytes answer;
  BYTE buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
    answer.insert(answer.end(), buffer, buffer + got);
  CloseHandle(pipe);
  return answer;
}

inline DWORD StatusOf(const Bytes& answer) {
  DWORD status = 0xFFFFFFFF;
  if (answer.size() >= 4) std::memcpy(&status, answer.data(), 4);
  return status;
}

}  // namespace e2e
