// Test support for jobs: the queue fixture with an empty job table and one open, started batch
// queue "Work", and a job made ready to run (its script spooled and arrived).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "job/job_table.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "queue_test_support.h"

namespace job_test {

// Writes `text` to the file `path` (a Win32 path); true when it was written.
inline bool WriteTextFile(const std::string& path, const std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
            written == text.size();
  CloseHandle(file);
  return ok;
}

inline bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class JobFixture : public queue_test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    server_.job_table = std::make_shared<JobTable>();
    work_ = CreateQueue("Work", QueueTypeBatch);
    ASSERT_NE(work_, nullptr);
    work_->OpenQueue();
    work_->StartQueue();
    char computer[32] = {};
    DWORD size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    computer_ = computer;
  }
  void TearDown() override {
    work_.reset();
    ServerFixture::TearDown();
  }

  // A job of "Work" with its script spooled and arrived: queued (or held with holds).
  std::shared_ptr<BatchJob> ReadyJob(const char* id = nullptr) {
    auto job = CreateJob(0, "Work", id, FALSE);
    EXPECT_NE(job, nullptr);
    if (!job) return nullptr;
    EXPECT_TRUE(job->SetScriptName("run.cmd"));
    EXPECT_TRUE(WriteTextFile(job->script(), "echo hello\r\n"));
    EXPECT_TRUE(job->AddScriptSize(job->script().c_str()));
    return job;
  }

  HKEY OpenJobKey(const std::string& id) {
    return queue_test::CreateKey(std::string(queue_test::kJobsPath) + "\\" + id);
  }

  std::shared_ptr<BatchQueue> work_;
  std::string computer_;
};

}  // namespace job_test
