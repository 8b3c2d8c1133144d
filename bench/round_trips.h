// Shared by the pipe benchmarks: timing client threads for a fixed time, and the platform's named
// pipes doing connect-write-read-close round trips with an echoing server thread per client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/win32.h"

namespace bench {

constexpr char kPipe[] = "\\\\.\\pipe\\BenchPipe";
// Requests and replies both have exactly this size, so neither end needs a length field to know
// when a message is complete.
constexpr size_t kMessage = 64;
constexpr auto kRun = std::chrono::seconds(1);

// One ReadFile may deliver only part of a message, say 40 bytes and then 24, so it repeats until
// `size` bytes are in. A failed read returns false.
inline bool ReadAll(HANDLE pipe, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    DWORD n = 0;
    if (!ReadFile(pipe, buffer + got, static_cast<DWORD>(size - got), &n, nullptr)) return false;
    got += n;
  }
  return true;
}

// Runs `clients` client threads for kRun and returns the round trips per second.
template <class Client>
double Measure(int clients, Client client) {
  // All threads call the same `client` object at once, so it must be safe to share; only calls
  // that return true count.
  std::atomic<bool> stop{false};
  std::atomic<long> trips{0};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      // Counting locally and adding once at the end keeps the threads from contending for `trips`.
      long mine = 0;
      while (!stop.load(std::memory_order_relaxed))
        if (client()) ++mine;
      trips += mine;
    });
  }
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& t : threads) t.join();
  // Trips under way when `stop` is set still finish and count, so the time is taken after the
  // joins: 50000 trips in 1.25 s give 40000 per second.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(trips.load()) / seconds;
}

inline double PipeRoundTrips(int clients) {
  std::vector<HANDLE> instances;
  std::vector<std::thread> servers;
  for (int i = 0; i < clients; ++i) {
    HANDLE instance = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, PIPE_UNLIMITED_INSTANCES, 4096,
                                       4096, 10000000, nullptr);
    if (instance == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "CreateNamedPipeA failed: %u\n", GetLastError());
      return 0;
    }
    instances.push_back(instance);
    servers.emplace_back([instance] {
      char buffer[kMessage];
      for (;;) {
        // A client may connect before this call; ERROR_PIPE_CONNECTED reports that and counts as
        // success. Other failures end the thread.
        if (!ConnectNamedPipe(instance, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
        DWORD written = 0;
        if (ReadAll(instance, buffer, kMessage))
          WriteFile(instance, buffer, kMessage, &written, nullptr);
        // Waits until the client has read the reply, since disconnecting discards unread data.
        FlushFileBuffers(instance);
        DisconnectNamedPipe(instance);
      }
    });
  }
  double rate = Measure(clients, [] {
    char buffer[kMessage] = "request";
    HANDLE pipe =
        CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // A failed open is not counted, and Measure simply calls again.
    if (pipe == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok =
        WriteFile(pipe, buffer, kMessage, &written, nullptr) && ReadAll(pipe, buffer, kMessage);
    CloseHandle(pipe);
    return ok;
  });
  for (HANDLE instance : instances) CloseHandle(instance);  // wakes each server's ConnectNamedPipe
  for (auto& t : servers) t.join();
  return rate;
}

}  // namespace bench
