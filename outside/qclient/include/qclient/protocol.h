// The batch pipe protocol's fixed values: the pipe name, the header magic, request codes and the
// service's own error codes (bit 28 set), shared by the service and every client.
#pragma once

#include "platform/types.h"

namespace qclient {

inline constexpr const char kBatchPipeName[] = "\\\\.\\pipe\\BatchPipe";
inline constexpr DWORD kMessageMagic = 0x436F7276;  // the bytes 76 72 6F 43 on the wire
inline constexpr WORD kHighestVersion = 1;
// Code 33, why a job is not running, was added after the first servers: an older server refuses it
// with BATCH_ERR_BAD_CODE.
inline constexpr DWORD kHighestRequestCode = 33;

}  // namespace qclient

// Request codes.
enum BatchRequestCode : DWORD {
  REQUEST_ECHO = 0,
  REQUEST_DELETE_JOB = 1,
  REQUEST_ABORT_JOB = 2,
  REQUEST_ENUM_JOBS = 3,
  REQUEST_GET_JOB = 4,
  REQUEST_SET_JOB = 5,
  REQUEST_SUBMIT_JOB = 6,
  REQUEST_HOLD_JOB = 7,
  REQUEST_RELEASE_JOB = 8,
  REQUEST_MOVE_JOB = 9,
  REQUEST_CREATE_QUEUE = 10,
  REQUEST_DELETE_QUEUE = 11,
  REQUEST_CLOSE_QUEUE = 12,
  REQUEST_OPEN_QUEUE = 13,
  REQUEST_ABORT_QUEUE_JOBS = 14,
  REQUEST_START_QUEUE = 15,
  REQUEST_STOP_QUEUE = 16,
  REQUEST_PURGE_QUEUE = 17,
  REQUEST_ENUM_QUEUES = 18,
  REQUEST_GET_QUEUE = 19,
  REQUEST_SET_QUEUE = 20,
  REQUEST_SHUTDOWN = 21,
  REQUEST_GET_SERVER = 22,
  REQUEST_SET_SERVER = 23,
  REQUEST_RESERVED_24 = 24,
  REQUEST_RESERVED_25 = 25,
  REQUEST_FILE_TRANSFER = 32,
  REQUEST_JOB_REASON = 33,
};

// The service's own error codes, sent as a request's status and left as the last error inside the
// service. Numbers 0x0F, 0x1C, 0x1E to 0x21 are not produced by the service.
// clang-format off
#define BATCH_ERR_SERVER_STOPPING     0x10000001u
#define BATCH_ERR_BAD_MAGIC           0x10000002u
#define BATCH_ERR_BAD_REQUEST         0x10000003u
#define BATCH_ERR_QUEUE_CLOSED        0x10000004u
#define BATCH_ERR_NO_SUCH_QUEUE       0x10000005u
#define BATCH_ERR_NO_SUCH_JOB         0x10000006u
#define BATCH_ERR_JOB_ACTIVE          0x10000007u
#define BATCH_ERR_JOB_NOT_RUNNING     0x10000008u
#define BATCH_ERR_INVALID_ID          0x10000009u
#define BATCH_ERR_JOB_HELD            0x1000000Au
#define BATCH_ERR_ALREADY_EXISTS      0x1000000Bu
#define BATCH_ERR_INVALID_SETTING     0x1000000Cu
#define BATCH_ERR_QUEUE_ACTIVE        0x1000000Du
#define BATCH_ERR_QUEUE_NOT_EMPTY     0x1000000Eu
#define BATCH_ERR_SHORT_HEADER        0x10000010u
#define BATCH_ERR_BAD_CODE            0x10000011u
#define BATCH_ERR_BAD_BODY            0x10000012u
#define BATCH_ERR_NOT_SUPPORTED       0x10000013u
#define BATCH_ERR_INVALID_ARGUMENT    0x10000014u
#define BATCH_ERR_RUN_PRIORITY_LIMIT  0x10000015u
#define BATCH_ERR_BAD_SCRIPT          0x10000016u
#define BATCH_ERR_BAD_PRIORITY        0x10000017u
#define BATCH_ERR_BAD_RECURRENCE      0x10000018u
#define BATCH_ERR_BAD_RUN_PRIORITY    0x10000019u
#define BATCH_ERR_BAD_HOLD            0x1000001Au
#define BATCH_ERR_BAD_NAME            0x1000001Bu
#define BATCH_ERR_BAD_QUEUE_TYPE      0x1000001Du
#define BATCH_ERR_NOT_OWNER           0x10000022u
#define BATCH_ERR_NOT_ADMINISTRATOR   0x10000023u
#define BATCH_ERR_NO_SUBMIT_ACCESS    0x10000024u
#define BATCH_ERR_BAD_USER            0x10000025u
#define BATCH_ERR_NOT_JOB_OWNER       0x10000026u
#define BATCH_ERR_NOT_OPERATOR        0x10000027u
// clang-format on
