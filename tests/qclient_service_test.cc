// qclient against a running service: the client library's exchange and its job calls over the
// real pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/pipe.h"
#include "qclient/batch_calls.h"
#include "qclient/client.h"
#include "qclient/protocol.h"
#include "service_instance.h"

namespace {

using QclientWithService = e2e::RunningService;

TEST_F(QclientWithService, EchoComesBackThroughTheClient) {
  MessageBody request;
  InitBody(&request);
  AddNumber(42, &request);
  AddString("Queue1", &request);
  AddString(nullptr, &request);
  const BYTE blob[] = {0, 1, 2};
  AddBlob(blob, sizeof blob, &request);
  MessageBody reply;
  InitBody(&reply);
  EXPECT_EQ(qclient::CallBatchServer(nullptr, REQUEST_ECHO, 1, request, &reply), 0u);
  ASSERT_EQ(reply.numberCount, 1u);
  EXPECT_EQ(reply.numbers[0], 42u);
  ASSERT_EQ(reply.stringCount, 2u);
  EXPECT_STREQ(reply.strings[0], "Queue1");
  EXPECT_STREQ(reply.strings[1], "");
  EXPECT_EQ(reply.string2Count, 0u);
  ASSERT_EQ(reply.blobCount, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.blobs[0].data), 3), std::string("\0\1\2", 3));
  FreeBody(&reply);
  FreeBody(&request);
}

TEST_F(QclientWithService, JobCallsOnAMissingJobAreRefused) {
  // Until the job requests are served the service answers them as unsupported; afterwards the job
  // is not found. Either way the caller gets the service's status.
  for (DWORD result : {BatchDeleteJob("99.NOHOST", ""), BatchAbortJob("99.NOHOST", 0, 9, "")}) {
    EXPECT_TRUE(result == BATCH_ERR_NOT_SUPPORTED || result == BATCH_ERR_NO_SUCH_JOB) << result;
  }
}

}  // namespace
