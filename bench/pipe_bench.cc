// Connect-write-read-close round trips per second through the platform's named pipes, beside raw
// Unix stream sockets doing the same work, with 1 and 8 clients. Each client connects, writes a
// 64-byte request, reads a 64-byte reply and closes; as many server threads as clients each take
// one connection at a time, read, reply and disconnect. The raw side uses the socket calls
// directly: it is the baseline the pipe layer is measured against.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "round_trips.h"

namespace {

using bench::kMessage;
using bench::kRun;
using bench::Measure;
using bench::PipeRoundTrips;

constexpr int kRounds = 5;  // pipe and raw runs alternate; the median of each is printed

bool ReadAll(int fd, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buffer + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

double RawRoundTrips(int clients, const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror("raw listener");
    return 0;
  }
  std::vector<std::thread> servers;
  for (int i = 0; i < clients; ++i) {
    servers.emplace_back([listener] {
      char buffer[kMessage];
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (ReadAll(fd, buffer, kMessage)) {
          [[maybe_unused]] ssize_t n = ::send(fd, buffer, kMessage, MSG_NOSIGNAL);
        }
        ::close(fd);
      }
    });
  }
  double rate = Measure(clients, [&address] {
    char buffer[kMessage] = "request";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              ::send(fd, buffer, kMessage, MSG_NOSIGNAL) == static_cast<ssize_t>(kMessage) &&
              ReadAll(fd, buffer, kMessage);
    ::close(fd);
    return ok;
  });
  ::shutdown(listener, SHUT_RDWR);  // wakes the blocked accepts
  for (auto& t : servers) t.join();
  ::close(listener);
  ::unlink(path.c_str());
  return rate;
}

}  // namespace

int main() {
  std::random_device random;
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qarden-pipe-bench-" + std::to_string(random()));
  std::filesystem::create_directories(root);
  platform::SetInstanceRoot(root.string());

  std::printf(
      "pipe_bench: connect-write-read-close round trips per second, %zu-byte messages, "
      "median of %d alternating %lld s runs\n",
      kMessage, kRounds, static_cast<long long>(kRun.count()));
  std::printf("%8s %14s %14s %8s\n", "clients", "pipe layer/s", "raw socket/s", "ratio");
  for (int clients : {1, 8}) {
    std::vector<double> pipes, raws;
    for (int round = 0; round < kRounds; ++round) {
      pipes.push_back(PipeRoundTrips(clients));
      raws.push_back(RawRoundTrips(clients, (root / "raw.sock").string()));
    }
    std::sort(pipes.begin(), pipes.end());
    std::sort(raws.begin(), raws.end());
    double pipe = pipes[kRounds / 2], raw = raws[kRounds / 2];
    std::printf("%8d %14.0f %14.0f %8.2f\n", clients, pipe, raw, raw > 0 ? pipe / raw : 0.0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
