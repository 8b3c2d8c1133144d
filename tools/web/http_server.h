// The web program's HTTP server: the page at "/", the JSON documents under "/api/", nothing else
// (no file or directory is ever served). Bounded: at most `connections` connections at once and
// `per_address` from one address (more are closed at once), a connection quiet for
// `idle_seconds` is closed, a request's line and headers must fit `request_bytes` (else the
// server answers with an error and closes), and a request must not carry a body. Only GET and
// HEAD are answered (others 405); every reply has its content type, a Content-Security-Policy and
// no-store.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api.h"
#include "snapshot.h"

struct MHD_Daemon;

namespace qweb {

struct ServerLimits {
  unsigned connections = 256;
  unsigned per_address = 16;
  unsigned idle_seconds = 10;
  size_t request_bytes = 16 * 1024;
  unsigned threads = 4;
};

// A listening address: an IPv4 or an IPv6 address and a port (0: any free port).
struct ListenAddress {
  bool ipv6 = false;
  unsigned char octets[16] = {127, 0, 0, 1};  // the first 4 for IPv4, network order
  unsigned short port = 8088;
  // 127.0.0.0/8, ::1, or an IPv4-mapped IPv6 address in 127.0.0.0/8.
  bool IsLoopback() const;
  std::string Text() const;  // "127.0.0.1:8088", "[::1]:8088"
};

// Reads "ADDRESS:PORT", "ADDRESS" (port 8088), ":PORT" or "PORT" (address 127.0.0.1); ADDRESS is
// dotted IPv4, "localhost", or an IPv6 address in brackets ("[::1]:8088", "[::]"). Returns false
// with a description of the fault in *problem.
bool ParseListenAddress(const std::string& text, ListenAddress* address, std::string* problem);

class WebServer {
 public:
  using Source = std::function<std::shared_ptr<const Snapshot>()>;
  // `source` gives the snapshot each request shows; it is called on the server's threads.
  explicit WebServer(Source source, ServerLimits limits = {});
  // One job's document asks `reasons` why it is not running (called on the server's threads).
  void SetReasonLookup(ReasonLookup reasons) { reasons_ = std::move(reasons); }
  ~WebServer();  // stops
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Starts listening on `address` with the server's own threads. Returns false with the reason
  // in *problem (the address is in use, cannot be bound).
  bool Start(const ListenAddress& address, std::string* problem);
  // The port listened on (the one chosen when the address asked for any); 0 before Start.
  unsigned short port() const { return port_; }
  // Stops listening and ends every connection; waits for the server's threads.
  void Stop();

  // Used by the request callback.
  struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string policy;         // the Content-Security-Policy
    bool allow_header = false;  // a 405 names the methods answered
  };
  Reply Answer(const std::string& method, const std::string& path,
               const std::map<std::string, std::string>& query);

 private:
  Source source_;
  ReasonLookup reasons_;
  ServerLimits limits_;
  MHD_Daemon* daemon_ = nullptr;
  unsigned short port_ = 0;
};

}  // namespace qweb
