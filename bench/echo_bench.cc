// Echo requests per second through a real qarden (in an instance of its own, under the service
// control manager), beside the platform's raw named-pipe round trips in the same run, with 1 and 8
// clients. Each echo connects, writes a request (header and an empty body), reads the status and
// the reply, and closes; the service serves it through its listener, main-loop hand-over and a
// connection thread, as every request.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/win32.h"
#include "qclient/message_body.h"
#include "qclient/protocol.h"
#include "qclient/wire_io.h"
#include "round_trips.h"

namespace {

constexpr int kRounds = 5;

bool Echo() {
  HANDLE pipe = CreateFileA(qclient::kBatchPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  struct {
    MessageHeader header;
    DWORD counts[4];
  } request = {{qclient::kMessageMagic, 0, 0, REQUEST_ECHO, 16}, {0, 0, 0, 0}};
  static_assert(sizeof request == 32);
  BYTE answer[4 + 32];
  DWORD done = 0;
  bool ok = WriteAll(pipe, &request, sizeof request, &done) && done == sizeof request &&
            ReadAll(pipe, answer, sizeof answer, &done) && done == sizeof answer &&
            answer[0] == 0 && answer[1] == 0 && answer[2] == 0 && answer[3] == 0;
  CloseHandle(pipe);
  return ok;
}

}  // namespace

int main() {
  std::random_device random;
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qarden-echo-bench-" + std::to_string(random()));
  std::string make = std::string(QARDEN_SOURCE_DIR) + "/scripts/new-instance " + root.string() +
                     " " + QARDEN_BIN_DIR + " >/dev/null";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "echo_bench: could not make an instance in %s\n", root.c_str());
    return 1;
  }
  platform::SetInstanceRoot(root.string());
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager ? OpenServiceA(manager, "JOBHALL", SERVICE_ALL_ACCESS) : nullptr;
  if (!service || !StartServiceA(service, 0, nullptr)) {
    std::fprintf(stderr, "echo_bench: the service did not start (%u)\n", GetLastError());
    return 1;
  }
  for (int i = 0; i < 200 && !Echo(); ++i) Sleep(50);

  std::printf("echo_bench: round trips per second, median of %d alternating %lld s runs\n", kRounds,
              static_cast<long long>(bench::kRun.count()));
  std::printf("%8s %16s %16s %8s\n", "clients", "service echo/s", "pipe layer/s", "ratio");
  for (int clients : {1, 8}) {
    std::vector<double> echoes, pipes;
    for (int round = 0; round < kRounds; ++round) {
      echoes.push_back(bench::Measure(clients, Echo));
      pipes.push_back(bench::PipeRoundTrips(clients));
    }
    std::sort(echoes.begin(), echoes.end());
    std::sort(pipes.begin(), pipes.end());
    double echo = echoes[kRounds / 2], pipe = pipes[kRounds / 2];
    std::printf("%8d %16.0f %16.0f %8.2f\n", clients, echo, pipe, pipe > 0 ? echo / pipe : 0.0);
  }
  SERVICE_STATUS status{};
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  for (int i = 0;
       i < 100 && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED;
       ++i)
    Sleep(100);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
