// What the request handlers' in-process tests share: a request body built entry by entry, and a
// job fixture whose server has its default descriptor, with a real pipe whose client is this
// process (the superuser, so an administrator and an operator) and a way to run one request
// through the request table as a connection thread does.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "job_test_support.h"
#include "platform/error.h"
#include "platform/pipe.h"
#include "qclient/message_body.h"
#include "request/dispatch.h"
#include "security/access_control.h"

namespace handler_test {

// A request body built entry by entry; freed with the object.
class Body {
 public:
  Body() = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  Body& N(DWORD value) {
    AddNumber(value, &body_);
    return *this;
  }
  Body& S(const std::string& text) {
    AddString(text.c_str(), &body_);
    return *this;
  }
  Body& B(const std::vector<BYTE>& bytes) {
    AddBlob(bytes.data(), static_cast<DWORD>(bytes.size()), &body_);
    return *this;
  }
  const MessageBody& get() const { return body_; }
  MessageBody* out() { return &body_; }

 private:
  ScopedBody body_;
};

inline std::vector<DWORD> Numbers(const MessageBody& body) {
  return std::vector<DWORD>(body.numbers, body.numbers + body.numberCount);
}

class HandlerFixture : public job_test::JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    server_.security_descriptor = security::BuildDefaultServerSD();
    ASSERT_NE(server_.security_descriptor, nullptr);
    server_.secured = {&server_.security_descriptor, &server_.config_lock, server_.server_key};
  }
  void TearDown() override {
    if (server_.security_descriptor) DestroyPrivateObjectSecurity(&server_.security_descriptor);
    ClosePipe();
    JobFixture::TearDown();
  }

  // The server end of a pipe named `name` whose client is this process, with one byte read from
  // it (a check impersonates the client of a pipe that has been read from); null when this
  // process is not the superuser.
  HANDLE SuperuserPipe(const char* name) {
    if (geteuid() != 0) return nullptr;
    pipe_ = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 0, nullptr);
    EXPECT_NE(pipe_, INVALID_HANDLE_VALUE);
    std::thread client([this, name] {
      client_ =
          CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      DWORD written = 0;
      if (client_ != INVALID_HANDLE_VALUE) WriteFile(client_, "x", 1, &written, nullptr);
    });
    if (!ConnectNamedPipe(pipe_, nullptr)) {
      EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    }
    client.join();
    char byte = 0;
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(pipe_, &byte, 1, &got, nullptr));
    return pipe_;
  }
  void ClosePipe() {
    if (client_ && client_ != INVALID_HANDLE_VALUE) CloseHandle(client_);
    if (pipe_ && pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    client_ = pipe_ = nullptr;
  }

  // One request through the request table; the reply goes to `reply` when given.
  static DWORD Run(DWORD code, const Body& request, HANDLE pipe, MessageBody* reply = nullptr) {
    ScopedBody own;
    return DispatchRequest(code, request.get(), reply ? reply : &own, pipe, 1);
  }

  HANDLE pipe_ = nullptr;
  HANDLE client_ = nullptr;
};

}  // namespace handler_test
