// End-to-end test support: a stand-in batch server on a real pipe that reads each request with the
// service's codec and answers as a test tells it, recording what it saw.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/pipe.h"
#include "qclient/protocol.h"
#include "request/codec.h"

namespace e2e {

using Body = ScopedBody;

// One request as the stand-in server saw it.
struct Seen {
  DWORD code = 0;
  std::vector<DWORD> numbers;
  std::vector<std::string> strings;
};

// Serves `connections` requests one after the other; `answer` fills the reply and gives the
// status. The next instance exists before the current client is answered, so a client that
// connects again at once finds it.
class StandInServer {
 public:
  using Answer = std::function<DWORD(const MessageBody& request, DWORD code, MessageBody* reply)>;
  StandInServer(int connections, Answer answer) {
    HANDLE first = Instance();
    thread_ = std::thread([this, connections, answer, first] {
      HANDLE pipe = first;
      for (int i = 0; i < connections; ++i) {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) break;
        HANDLE next = i + 1 < connections ? Instance() : INVALID_HANDLE_VALUE;
        Serve(pipe, answer);
        FlushFileBuffers(pipe);
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        pipe = next;
      }
      if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    });
  }
  ~StandInServer() { thread_.join(); }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }

 private:
  static HANDLE Instance() {
    return CreateNamedPipeA(qclient::kBatchPipeName, PIPE_ACCESS_DUPLEX, 0,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  }
  void Serve(HANDLE pipe, const Answer& answer) {
    Body request;
    DWORD code = 0;
    WORD version = 0;
    if (!ReadRequest(pipe, &request, &code, &version)) return;
    Seen seen{code, {request.numbers, request.numbers + request.numberCount}, {}};
    for (DWORD i = 0; i < request.stringCount; ++i) seen.strings.push_back(request.strings[i]);
    {
      std::lock_guard<std::mutex> hold(lock_);
      seen_.push_back(seen);
    }
    Body reply;
    DWORD status = answer(request, code, &reply);
    WriteStatus(pipe, status);
    if (status == 0) WriteReply(pipe, code, reply, version);
  }

  std::mutex lock_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace e2e
