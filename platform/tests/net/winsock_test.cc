// The socket calls on loopback: the start count, a connection's bytes both ways, the WSA codes of
// refused, reset and taken addresses, the resolver's answers, and closing a socket under a call.
#include "platform/winsock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/handle.h"
#include "platform/sync.h"
#include "testing/fault_injection.h"

namespace {

using platform_test::ScopedSystemCallFault;

// The resolver's answers as the C library numbers them (netdb.h cannot meet winsock.h).
constexpr int kEaiNoName = -2;
constexpr int kEaiAgain = -3;
constexpr int kEaiFail = -4;
constexpr int kEaiNoData = -5;
constexpr int kEaiSystem = -11;

// Takes the port in host order. Port 0 asks bind to choose a free one, which LocalPort then reads
// back.
sockaddr_in Loopback(u_short port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return in;
}

const sockaddr* AsAddress(const sockaddr_in& in) { return reinterpret_cast<const sockaddr*>(&in); }

// Returns the port in host order. If the query fails, the failure is recorded and the zeroed
// address gives port 0.
u_short LocalPort(SOCKET s) {
  sockaddr_in in{};
  int size = sizeof in;
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&in), &size), 0) << WSAGetLastError();
  return ntohs(in.sin_port);
}

// Each test gets one start and one matching cleanup, so the count is back to zero when it ends.
// WinsockStart depends on that if it runs in the same process.
class Winsock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  }
  void TearDown() override { EXPECT_EQ(WSACleanup(), 0); }

  // A socket bound to a free loopback port; listening when asked.
  SOCKET Bound(bool listening) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    // Functions that return a value can't use the ASSERT macros, so failures here are recorded and
    // the socket is returned regardless.
    EXPECT_NE(s, INVALID_SOCKET) << WSAGetLastError();
    sockaddr_in in = Loopback(0);
    EXPECT_EQ(bind(s, AsAddress(in), sizeof in), 0) << WSAGetLastError();
    if (listening) {
      EXPECT_EQ(listen(s, SOMAXCONN), 0) << WSAGetLastError();
    }
    return s;
  }

  // A connected pair: the client's end and the server's accepted end.
  void Connected(SOCKET* client, SOCKET* server) {
    SOCKET listener = Bound(true);
    *client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in in = Loopback(LocalPort(listener));
    // One thread is enough: the listening socket's backlog completes the connection before accept
    // is called. A failed assertion leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(connect(*client, AsAddress(in), sizeof in), 0) << WSAGetLastError();
    sockaddr_in peer{};
    int size = sizeof peer;
    *server = accept(listener, reinterpret_cast<sockaddr*>(&peer), &size);
    ASSERT_NE(*server, INVALID_SOCKET) << WSAGetLastError();
    // Matching the peer's port with the client's own proves that the accepted socket is the other
    // end of this client.
    EXPECT_EQ(ntohs(peer.sin_port), LocalPort(*client));
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The accepted connection does not depend on the listener, so the listener can go now.
    closesocket(listener);
  }
};

// Uses no fixture because it must begin with a count of zero, where socket, gethostbyname and even
// WSACleanup fail with WSANOTINITIALISED.
TEST(WinsockStart, CountsStartsAndCleanups) {
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(gethostbyname("localhost"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

  WSADATA data;
  // MAKEWORD puts the major version in the low byte, so this asks for 0.9. Neither this refused
  // start nor the one with null data adds to the count; only the two successful starts below do.
  EXPECT_EQ(WSAStartup(MAKEWORD(0, 9), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), nullptr), WSAEFAULT);
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
  EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
  // A request above the highest supported version is not refused: asking for 3.0 yields 2.2.
  ASSERT_EQ(WSAStartup(MAKEWORD(3, 0), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));

  // Two starts succeeded, so the first cleanup leaves one and sockets can still be made; the
  // second brings the count to zero.
  EXPECT_EQ(WSACleanup(), 0);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);  // one start is still counted
  EXPECT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(closesocket(s), 0);  // a socket outlives the library's count
}

TEST_F(Winsock, CarriesBytesBothWaysAndSeesTheEnd) {
  SOCKET client, server;
  ASSERT_NO_FATAL_FAILURE(Connected(&client, &server));
  std::string big(1 << 20, 'x');  // larger than the socket buffers: send returns only when done
  // Sending needs its own thread. The megabyte does not fit in the buffers, so send blocks until
  // the loop below drains it, and on a single thread neither side could proceed.
  std::thread writer([&] {
    EXPECT_EQ(send(client, big.data(), static_cast<int>(big.size()), 0),
              static_cast<int>(big.size()));
    // Ending the sending side is what makes the server's recv return 0; without it the read loop
    // would wait forever.
    EXPECT_EQ(shutdown(client, SD_SEND), 0);
  });
  std::string got;
  char buffer[4096];
  // Declared outside the loop so that the check after it can tell an orderly end, 0, from
  // SOCKET_ERROR.
  int n;
  while ((n = recv(server, buffer, sizeof buffer, 0)) > 0) got.append(buffer, n);
  writer.join();
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, big);
  // Only the client's sending half was shut down, so bytes still flow from server to client.
  EXPECT_EQ(send(server, "ok", 2, 0), 2);
  EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), 2);
  EXPECT_EQ(closesocket(client), 0);
  EXPECT_EQ(closesocket(server), 0);
}

TEST_F(Winsock, RefusedTakenAndResetGiveTheirCodes) {
  // Keeping this socket open holds the port, so no other process can start listening there, and
  // the later bind finds the address taken.
  SOCKET quiet = Bound(false);  // bound, never listening: connections are refused
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in = Loopback(LocalPort(quiet));
  EXPECT_EQ(connect(s, AsAddress(in), sizeof in), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  EXPECT_EQ(bind(s, AsAddress(in), sizeof in), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  closesocket(s);
  closesocket(quiet);

  SOCKET client, server;
  ASSERT_NO_FATAL_FAILURE(Connected(&client, &server));
  // Lingering on with a timeout of zero makes closesocket abort the connection with a reset
  // instead of ending it in order, which would give recv a 0.
  linger reset{1, 0};
  ASSERT_EQ(setsockopt(server, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                       sizeof reset),
            0);
  closesocket(server);
  char byte;
  EXPECT_EQ(recv(client, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  // Sending to the gone peer fails with the reset, and raises no signal.
  int result = 0;
  // A send may be accepted locally before the failure shows, so it is repeated until one fails, at
  // most 100 times. An untreated SIGPIPE would end the whole test process here.
  for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) result = send(client, "x", 1, 0);
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  closesocket(client);
}

TEST_F(Winsock, AReceiveThatWaitsPastItsLimitTimesOut) {
  SOCKET client, server;
  ASSERT_NO_FATAL_FAILURE(Connected(&client, &server));
  // The limit is a DWORD in milliseconds, as Winsock defines it, where POSIX takes a timeval; 50
  // means a twentieth of a second.
  DWORD limit = 50;
  ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                       sizeof limit),
            0);
  char byte;
  EXPECT_EQ(recv(client, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  // The connection is still there: what comes later is received.
  EXPECT_EQ(send(server, "z", 1, 0), 1);
  // A timeout must not consume or break anything: the same socket receives the byte, already sent,
  // within the same limit.
  EXPECT_EQ(recv(client, &byte, 1, 0), 1);
  EXPECT_EQ(
      setsockopt(client, SOL_SOCKET, 0x7777, reinterpret_cast<const char*>(&limit), sizeof limit),
      SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  closesocket(client);
  closesocket(server);
}

TEST_F(Winsock, RefusesWhatIsNotASocket) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(closesocket(s), 0);
  // The first close retires the handle, so a second close and a later recv both find no socket
  // behind it.
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  char byte;
  EXPECT_EQ(recv(s, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  // An event is a valid handle of another kind, so the calls have to check the type of the object
  // and not just that the handle exists.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(send(reinterpret_cast<SOCKET>(event), "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  CloseHandle(event);
  EXPECT_EQ(socket(23, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  // The family is a supported one here, so the type alone is at fault and has its own code.
  EXPECT_EQ(socket(AF_INET, 2, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAESOCKTNOSUPPORT);
}

TEST_F(Winsock, ClosingASocketWakesItsBlockedReceive) {
  SOCKET client, server;
  ASSERT_NO_FATAL_FAILURE(Connected(&client, &server));
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    char byte;
    // Either an orderly end or an error is accepted; what matters is that the call returns at all.
    EXPECT_LE(recv(client, &byte, 1, 0), 0);
    returned = true;
  });
  // Wait until the reader is inside recv: closing before would fail its lookup instead.
  for (int i = 0; i < 50 && !returned; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // After the wait of up to 500 ms (50 times 10), the close comes from this thread while the other
  // is blocked on the same socket.
  EXPECT_EQ(closesocket(client), 0);
  // The deadline turns a receive that never wakes into a failed check instead of a hung test run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!returned && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(returned);
  if (!returned) closesocket(server);  // lets the reader go before the join
  reader.join();
  closesocket(server);
}

// Each errno of the socket calls arrives as its WSA code, through the one table.
TEST_F(Winsock, TranslatesErrnoOfEachCall) {
  struct Case {
    const char* call;
    int error;
    int expected;
  };
  // EPIPE and ECONNRESET both become WSAECONNRESET for send, since Winsock has no broken pipe
  // code. EXDEV has no meaning for recv and stands for an errno outside the table, which falls
  // back to WSASYSCALLFAILURE.
  const Case kCases[] = {
      {"socket", EMFILE, WSAEMFILE},
      {"socket", ENOBUFS, WSAENOBUFS},
      {"socket", EACCES, WSAEACCES},
      {"bind", EACCES, WSAEACCES},
      {"bind", EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
      {"connect", ETIMEDOUT, WSAETIMEDOUT},
      {"connect", ENETUNREACH, WSAENETUNREACH},
      {"connect", EHOSTUNREACH, WSAEHOSTUNREACH},
      {"send", EPIPE, WSAECONNRESET},
      {"send", ECONNRESET, WSAECONNRESET},
      {"recv", ECONNRESET, WSAECONNRESET},
      {"recv", ETIMEDOUT, WSAETIMEDOUT},
      {"recv", EXDEV, WSASYSCALLFAILURE},
      {"gethostname", EFAULT, WSAEFAULT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.call) + " errno " + std::to_string(c.error));
    // Every row gets new sockets, made before the fault is armed, since a fault on "socket" or
    // "connect" would otherwise break the setup itself.
    SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(Connected(&client, &server));
    SOCKET fresh = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = Loopback(0);
    int result;
    {
      // The fault lives only to the end of this block, so the closes below run without it. The
      // error code is read after the block and has to survive the fault's removal.
      ScopedSystemCallFault fault(c.call, c.error);
      char buffer[300];
      std::string call = c.call;
      if (call == "socket")
        result = socket(AF_INET, SOCK_STREAM, 0) == INVALID_SOCKET ? SOCKET_ERROR : 0;
      else if (call == "bind")
        result = bind(fresh, AsAddress(any), sizeof any);
      else if (call == "connect")
        result = connect(fresh, AsAddress(any), sizeof any);
      else if (call == "send")
        result = send(client, "x", 1, 0);
      else if (call == "recv")
        result = recv(client, buffer, 1, 0);
      else
        result = gethostname(buffer, static_cast<int>(sizeof buffer));
    }
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), c.expected);
    closesocket(fresh);
    closesocket(client);
    closesocket(server);
  }
}

TEST_F(Winsock, ResolvesNamesAndDottedAddresses) {
  for (const char* name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    // The entry belongs to the library: the caller reads it and does not free it.
    hostent* entry = gethostbyname(name);
    ASSERT_NE(entry, nullptr) << WSAGetLastError();
    EXPECT_EQ(entry->h_addrtype, AF_INET);
    EXPECT_EQ(entry->h_length, 4);
    ASSERT_NE(entry->h_addr_list[0], nullptr);
    in_addr first;
    // The address is raw bytes in network order behind a char pointer; copying them out avoids
    // relying on their alignment.
    std::memcpy(&first, entry->h_addr, sizeof first);
    EXPECT_EQ(first.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_NE(entry->h_name, nullptr);
  }
  EXPECT_EQ(gethostbyname(nullptr), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(Winsock, KeepsEachThreadsHostEntry) {
  hostent* mine = gethostbyname("127.0.0.1");
  ASSERT_NE(mine, nullptr);
  std::thread([] {
    hostent* theirs = gethostbyname("127.0.0.2");
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(reinterpret_cast<in_addr*>(theirs->h_addr)->s_addr, inet_addr("127.0.0.2"));
  }).join();
  EXPECT_EQ(reinterpret_cast<in_addr*>(mine->h_addr)->s_addr, inet_addr("127.0.0.1"));
}

// Only the name server's "no such name" means the host does not exist; a resolver that got no
// answer says try again.
TEST_F(Winsock, TellsNoSuchHostFromNoAnswerNow) {
  const struct {
    int resolver_code;
    int expected;
  } kCases[] = {
      {kEaiNoName, WSAHOST_NOT_FOUND}, {kEaiAgain, WSATRY_AGAIN}, {kEaiSystem, WSATRY_AGAIN},
      {kEaiFail, WSANO_RECOVERY},      {kEaiNoData, WSANO_DATA},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.resolver_code);
    // The fault is rebuilt for each row. "localhost" resolves without it, as an earlier test
    // shows, so the null result comes from the injected code.
    ScopedSystemCallFault fault("getaddrinfo", c.resolver_code);
    EXPECT_EQ(gethostbyname("localhost"), nullptr);
    EXPECT_EQ(WSAGetLastError(), c.expected);
  }
}

TEST_F(Winsock, GivesTheHostNameWhenItFits) {
  char name[256];
  ASSERT_EQ(gethostname(name, static_cast<int>(sizeof name)), 0) << WSAGetLastError();
  size_t length = std::strlen(name);
  EXPECT_GT(length, 0u);
  // A buffer of exactly the name's length lacks room for the terminator: a four-letter name needs
  // five bytes. The call fails instead of cutting the name short.
  EXPECT_EQ(gethostname(name, static_cast<int>(length)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(gethostname(name, static_cast<int>(length + 1)), 0);
}

TEST(WinsockAddress, ReadsDottedAddresses) {
  const struct {
    const char* text;
    u_long expected;  // host byte order
  } kCases[] = {
      {"127.0.0.1", 0x7f000001u}, {"10.1.2.3", 0x0a010203u}, {"255.255.255.254", 0xfffffffeu},
      {"256.0.0.1", INADDR_NONE}, {"1.2.3", INADDR_NONE},    {"1.2.3.4.5", INADDR_NONE},
      {"a.b.c.d", INADDR_NONE},   {"", INADDR_NONE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    u_long got = inet_addr(c.text);
    EXPECT_EQ(got == INADDR_NONE ? got : ntohl(got), c.expected);
  }
  // The swapped values expected here hold on a little-endian host; on a big-endian one these calls
  // change nothing.
  EXPECT_EQ(htons(0x1234), 0x3412);
  EXPECT_EQ(htonl(0x12345678u), 0x78563412u);
}

}  // namespace
