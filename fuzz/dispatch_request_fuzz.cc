// Fuzz target: request bodies through the dispatcher, with a whole server behind it. The start-up
// runs once in a temporary instance (so every handler it installs is in the request table,
// whichever codes exist when the target is built), and each input is a short sequence of requests,
// each
//   code (1 byte, taken modulo the highest request code + 1), flags (1 byte: bit 0 is the version,
//   bit 1 picks the ordinary client), body length (2 bytes, little-endian), body (the wire encoding
//   of a message body)
// dispatched in turn on one of two connected pipes: one whose client is this process, and one
// whose client is a child process of the ordinary account "nobody" (when this process may make
// one, that is when it runs as root). A body that does not
// decode ends the sequence. After each request: a code without a handler must have been refused
// with BATCH_ERR_NOT_SUPPORTED, an echo must hand back the request itself, and a successful reply
// must encode. After each input the queues and jobs it made are deleted and the server's settings
// put back, so that an input does what it does whatever ran before it. With QARDEN_FUZZ_TRACE set
// in the environment the target prints each request's code and status (for writing seeds).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "host/batch_server.h"
#include "host/event_report.h"
#include "host/pipe_descriptor.h"
#include "host/startup.h"
#include "job/job_table.h"
#include "platform/account.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/memory.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/resource.h"
#include "platform/security.h"
#include "qclient/message_body.h"
#include "qclient/protocol.h"
#include "queue/queue_set.h"
#include "request/dispatch.h"
#include "security/access_control.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPipe[] = "\\\\.\\pipe\\FuzzDispatch";
constexpr char kOrdinaryPipe[] = "\\\\.\\pipe\\FuzzOrdinary";
constexpr char kOrdinarySocket[] = "FUZZORDINARY";          // its socket's name under pipes/
constexpr DWORD kCodes = qclient::kHighestRequestCode + 1;  // 0 to the highest code
constexpr size_t kMaxRequests = 8;                          // per input
// Every owner maps to the ordinary account "nobody", and the seeds' submissions name this script.
constexpr char kAnyOwnerKey[] = "Software\\Corvath\\Batch Service\\Mapping\\From\\*\\*";
constexpr char kScript[] = "/tmp/qarden-fuzz-job.cmd";

struct Fixture {
  std::string root;
  BatchServer* server = nullptr;
  HANDLE pipe = INVALID_HANDLE_VALUE;      // the service's end, connected
  HANDLE client = INVALID_HANDLE_VALUE;    // this process as the client
  HANDLE ordinary = INVALID_HANDLE_VALUE;  // the service's end of the ordinary client's pipe
  std::vector<BYTE> descriptor;            // the server's descriptor after the start-up
  bool trace = false;                      // QARDEN_FUZZ_TRACE set: each request's status
};

Fixture g;

using fuzz::Check;

void RemoveRoot() {
  std::error_code ignored;
  fs::remove_all(g.root, ignored);
}

DWORD Dispatch(DWORD code, const MessageBody& request, MessageBody* reply) {
  InitBody(reply);
  return DispatchRequest(code, request, reply, g.pipe, 0);
}

// Runs `code` with one string, for the reset.
void RunWithName(DWORD code, const char* name) {
  MessageBody request, reply;
  InitBody(&request);
  AddString(name, &request);
  if (Dispatch(code, request, &reply) == 0) FreeBody(&reply);
  FreeBody(&request);
}

// Deletes every job and queue and puts the server's settings back as the start-up left them.
void Reset() {
  for (const auto& job : JobSnapshot()) DeleteJob(job->id().c_str(), TRUE);
  for (const auto& queue : QueueSnapshot()) {
    std::string name = queue->name();
    for (DWORD code : {REQUEST_CLOSE_QUEUE, REQUEST_STOP_QUEUE, REQUEST_DELETE_QUEUE})
      RunWithName(code, name.c_str());
  }
  g.server->SetDebug(0);
  SetDefaultQueue("");
  g.server->SetAccountFile("");
  security::SetServerSD(g.server->secured, g.descriptor.data(),
                        static_cast<DWORD>(g.descriptor.size()));
  g.server->set_state(ServerRunning);
  g.server->seqno = 0;  // the seeds name the jobs they submit
}

// Maps every owner to the ordinary account "nobody", so that submissions get past the mapping.
void MapEveryOwnerToNobody() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  char domain[256];
  DWORD sid_size = sizeof sid, domain_size = sizeof domain;
  SID_NAME_USE use;
  std::ofstream(kScript) << "echo fuzz\n";
  chmod(kScript, 0644);
  // Without that account submissions stop at the mapping; everything else is fuzzed all the same.
  if (!LookupAccountNameA(nullptr, "nobody", sid, &sid_size, domain, &domain_size, &use)) return;
  HKEY key = nullptr;
  Check(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAnyOwnerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS);
  Check(RegSetValueExA(key, "Account", 0, REG_BINARY, sid, GetLengthSid(sid)) == ERROR_SUCCESS);
  RegCloseKey(key);
}

// Connects a child process of the account "nobody" to the pipe `name` of the instance at `root`:
// it connects, writes one byte and then waits until this process ends. Returns the service's end,
// connected and read from (so that it can impersonate the child), or INVALID_HANDLE_VALUE when no
// such child can be made.
HANDLE ConnectOrdinaryClient(const std::string& root, const char* name, const char* socket_name) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) return INVALID_HANDLE_VALUE;
  // Every account may open it, as the batch pipe (a NULL DACL).
  PSECURITY_DESCRIPTOR open_to_all = BuildPipeDescriptor();
  Check(open_to_all != nullptr);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), open_to_all, FALSE};
  HANDLE pipe = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 0, &attributes);
  LocalFree(open_to_all);
  Check(pipe != INVALID_HANDLE_VALUE);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/pipes/%s", root.c_str(),
                socket_name);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  int told[2];
  Check(pipe2(told, O_CLOEXEC) == 0);
  pid_t child = fork();
  Check(child >= 0);
  if (child == 0) {
    // Only system calls from here on.
    char result = 'X';
    int fd = -1;
    if (setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
        setresuid(uid, uid, uid) == 0 && (fd = socket(AF_UNIX, SOCK_STREAM, 0)) >= 0 &&
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        write(fd, "x", 1) == 1)
      result = 'C';
    [[maybe_unused]] ssize_t n = write(told[1], &result, 1);
    char byte;
    if (result == 'C') n = read(fd, &byte, 1);  // until the target ends
    _exit(0);
  }
  close(told[1]);
  char result = 0;
  bool connected = read(told[0], &result, 1) == 1 && result == 'C';
  close(told[0]);
  if (!connected) {
    waitpid(child, nullptr, 0);
    CloseHandle(pipe);
    return INVALID_HANDLE_VALUE;
  }
  Check(ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  BYTE byte = 0;
  DWORD moved = 0;
  Check(ReadFile(pipe, &byte, 1, &moved, nullptr) && moved == 1);
  return pipe;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/qarden-fuzz-XXXXXX";
  Check(mkdtemp(pattern) != nullptr);
  g.root = pattern;
  std::atexit(RemoveRoot);
  platform::SetInstanceRoot(g.root);
  // The instance as scripts/new-instance lays it out, as far as the start-up needs: the catalogs
  // built beside this program and the system directory with its spool folder.
  fs::path built = fs::read_symlink("/proc/self/exe").parent_path() / "resources";
  fs::copy(built, fs::path(g.root) / "resources", fs::copy_options::recursive);
  fs::create_directories(g.root + "/windows/system32/spool");
  platform::WriteSetting("computername", "FUZZHOST");
  // The account running the target administers the server (through its primary group).
  const group* own_group = getgrgid(getegid());
  Check(own_group != nullptr);
  platform::WriteSetting("admingroup", own_group->gr_name);
  MapEveryOwnerToNobody();
  HMODULE resources = LoadLibraryA((g.root + "/resources/en/qardenres.cat").c_str());
  Check(resources != nullptr);
  SetResourceModule(resources);

  g.server = new BatchServer;  // lives as long as the process
  SetTheServer(g.server);
  Check(StartServer());
  // No main loop runs: nothing is scheduled, no shutdown is carried out, and requests reach the
  // handlers only through this target.
  g.server->set_state(ServerRunning);
  DWORD length = 0;
  PSECURITY_DESCRIPTOR descriptor = security::CopyObjectDescriptor(g.server->secured, &length);
  Check(descriptor != nullptr);
  g.descriptor.assign(static_cast<BYTE*>(descriptor), static_cast<BYTE*>(descriptor) + length);
  LocalFree(descriptor);

  g.pipe = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 0, nullptr);
  Check(g.pipe != INVALID_HANDLE_VALUE);
  g.client =
      CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  Check(g.client != INVALID_HANDLE_VALUE);
  Check(ConnectNamedPipe(g.pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  // The service impersonates its client only after reading from it, as after a request.
  BYTE byte = 0;
  DWORD moved = 0;
  Check(WriteFile(g.client, &byte, 1, &moved, nullptr) && moved == 1);
  Check(ReadFile(g.pipe, &byte, 1, &moved, nullptr) && moved == 1);
  // The ordinary client reaches the pipe through the instance's folder.
  chmod(g.root.c_str(), 0755);
  g.ordinary = ConnectOrdinaryClient(g.root, kOrdinaryPipe, kOrdinarySocket);
  if (g.ordinary == INVALID_HANDLE_VALUE)
    std::fprintf(stderr, "fuzz_dispatch_request: no ordinary client (not root, or no nobody)\n");

  g.trace = std::getenv("QARDEN_FUZZ_TRACE") != nullptr;
  std::string codes;
  for (DWORD code = 1; code < kCodes; ++code)
    if (GetRequestHandler(code)) codes += " " + std::to_string(code);
  std::fprintf(stderr,
               "fuzz_dispatch_request: handlers for codes%s, and 0 and 32 in the dispatcher\n",
               codes.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  for (size_t n = 0; n < kMaxRequests && size - at >= 4; ++n) {
    DWORD code = data[at] % kCodes;
    WORD version = data[at + 1] & 1;
    HANDLE pipe = (data[at + 1] & 2) && g.ordinary != INVALID_HANDLE_VALUE ? g.ordinary : g.pipe;
    size_t length = data[at + 2] | (data[at + 3] << 8);
    at += 4;
    if (length > size - at) length = size - at;
    MessageBody request, reply;
    InitBody(&request);
    InitBody(&reply);
    bool decoded = DecodeBody(data + at, static_cast<DWORD>(length), &request);
    at += length;
    if (!decoded) {
      FreeBody(&request);  // a body that failed half-way holds what it decoded
      break;
    }
    DWORD status = DispatchRequest(code, request, &reply, pipe, version);
    if (g.trace)
      std::fprintf(stderr, "code %u: status 0x%X\n", static_cast<unsigned>(code),
                   static_cast<unsigned>(status));
    if (code == REQUEST_ECHO) {
      Check(status == 0 && reply.numbers == request.numbers && reply.strings == request.strings &&
            reply.blobs == request.blobs);
    } else {
      if (code != REQUEST_FILE_TRANSFER && !GetRequestHandler(code))
        Check(status == BATCH_ERR_NOT_SUPPORTED);
      if (status == 0) {
        BYTE* encoded = nullptr;
        DWORD encoded_size = 0;
        Check(EncodeBody(reply, &encoded, &encoded_size));
        LocalFree(encoded);
      }
      FreeBody(&reply);
    }
    FreeBody(&request);
  }
  Reset();
  return 0;
}
