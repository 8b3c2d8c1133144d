// The HTTP side: the embedded server's daemon with its limits, the routing of the two kinds of
// document, and the headers every reply carries.
#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>

#include "api.h"
#include "page.h"

namespace qweb {

namespace {

// Turns HTTP requests into the status page, JSON documents or short text refusals.
// ParseListenAddress produces the address that Start hands to libmicrohttpd, whose threads then
// call OnRequest with the WebServer pointer. OnRequest screens the method and body, Answer builds
// the reply without touching the connection, and Send copies that reply into a queued response.
// Those threads read source_ and reasons_ without a lock, so SetReasonLookup must come before
// Start. The destructor goes through Stop, which waits for the threads, so that no callback
// outlives the object.
constexpr char kJson[] = "application/json; charset=utf-8";
constexpr char kText[] = "text/plain; charset=utf-8";
constexpr char kHtml[] = "text/html; charset=utf-8";

WebServer::Reply TextReply(int status, const std::string& text) {
  WebServer::Reply reply;
  reply.status = status;
  reply.content_type = kText;
  reply.body = text + "\n";
  reply.policy = ContentSecurityPolicy("");
  return reply;
}

// Whether a path (already decoded) could reach outside the documents: a ".." segment, a
// backslash or a control character.
bool Suspicious(const std::string& path) {
  if (path.empty() || path[0] != '/') return true;
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative,
  // count as below 0x20 and get its path refused.
  for (char c : path)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  size_t start = 0;
  // Whole segments are compared: "/a/../b" splits into "", "a", ".." and "b" and is refused, while
  // "/a..b" passes. A path ending in "/" still gets its last, empty segment; start then becomes
  // size + 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

MHD_Result CollectArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::map<std::string, std::string>*>(cls);
  // Once sixteen names are held, further arguments are dropped without an error, which bounds the
  // map. emplace keeps the first value of a repeated name, so "state=held&state=running" gives
  // held.
  if (key && query->size() < 16) query->emplace(key, value ? value : "");
  return MHD_YES;
}

MHD_Result Send(MHD_Connection* connection, const WebServer::Reply& reply) {
  // The body must be copied: the reply is destroyed when OnRequest returns, while the daemon may
  // still be sending.
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
  MHD_add_response_header(response, "Content-Security-Policy", reply.policy.c_str());
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (reply.allow_header) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  // Gives up this function's own reference; a queued response holds another until it is sent.
  // Needed after a failed queueing too, or the response would leak.
  MHD_destroy_response(response);
  return queued;
}

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char*, size_t* upload_data_size, void** request_state) {
  auto* server = static_cast<WebServer*>(cls);
  // Only its address is used, as a non-null mark that the first call has happened, so all requests
  // and threads can share it.
  static int seen_mark;
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const char* chunked =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
  std::string verb = method ? method : "";
  const bool readable = verb == "GET" || verb == "HEAD";
  const bool body = (length && std::strcmp(length, "0") != 0) || chunked || *upload_data_size != 0;
  // A request that may not be answered, or carries a body, is refused at its first call, so that
  // the body is never read (the connection is closed after the reply). A good one is answered at
  // its second call, once the request is complete, which keeps the connection for the next.
  if (!readable || body) {
    *upload_data_size = 0;
    if (!readable) return Send(connection, server->Answer(verb, url ? url : "", {}));
    return Send(connection, TextReply(413, "a request here carries no body"));
  }
  if (*request_state == nullptr) {
    *request_state = &seen_mark;
    return MHD_YES;
  }
  std::map<std::string, std::string> query;
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, CollectArgument, &query);
  return Send(connection, server->Answer(verb, url ? url : "", query));
}

}  // namespace

bool ListenAddress::IsLoopback() const {
  if (!ipv6) return octets[0] == 127;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(octets, kLoopback, 16) == 0) return true;
  return std::memcmp(octets, kMappedPrefix, 12) == 0 && octets[12] == 127;
}

std::string ListenAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, octets, text, sizeof text);
  return ipv6 ? "[" + std::string(text) + "]:" + std::to_string(port)
              : std::string(text) + ":" + std::to_string(port);
}

bool ParseListenAddress(const std::string& text, ListenAddress* address, std::string* problem) {
  static const char kAddressProblem[] =
      "the address must be an IPv4 address in dotted form, localhost, or an IPv6 address in "
      "brackets";
  ListenAddress parsed;
  std::string host = text, port;
  bool bracketed = !text.empty() && text[0] == '[';
  if (bracketed) {
    size_t close = text.find(']');
    if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
      *problem = kAddressProblem;
      return false;
    }
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      port = text.substr(close + 2);
      if (port.empty()) port = "-";  // "[::1]:" names no port
    }
  } else {
    // An IPv6 address without brackets is split at its last colon: "::1" becomes host ":" and port
    // "1", and inet_pton then refuses the host.
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) port = "-";
    } else if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
      host.clear();
      port = text;
    }
  }
  if (!port.empty()) {
    // The order guards std::stoul: at most five digits reach it, so it can neither throw nor
    // overflow. "99999" gets that far and fails the range test.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535) {
      *problem = "the port must be a number from 0 to 65535";
      return false;
    }
    parsed.port = static_cast<unsigned short>(std::stoul(port));
  }
  if (host == "localhost") host = "127.0.0.1";
  if (bracketed) {
    parsed.ipv6 = true;
    if (inet_pton(AF_INET6, host.c_str(), parsed.octets) != 1) {
      *problem = kAddressProblem;
      return false;
    }
  } else if (!host.empty()) {
    // Dotted quads only: inet_pton's AF_INET form, which takes no shortened or octal forms.
    std::memset(parsed.octets, 0, sizeof parsed.octets);
    if (inet_pton(AF_INET, host.c_str(), parsed.octets) != 1) {
      *problem = kAddressProblem;
      return false;
    }
  }
  *address = parsed;
  return true;
}

WebServer::WebServer(Source source, ServerLimits limits)
    : source_(std::move(source)), limits_(limits) {}

WebServer::~WebServer() { Stop(); }

bool WebServer::Start(const ListenAddress& address, std::string* problem) {
  sockaddr_in where4{};
  sockaddr_in6 where6{};
  sockaddr* where = nullptr;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (address.ipv6) {
    where6.sin6_family = AF_INET6;
    where6.sin6_port = htons(address.port);
    std::memcpy(&where6.sin6_addr, address.octets, 16);
    where = reinterpret_cast<sockaddr*>(&where6);
    flags |= MHD_USE_IPv6;
  } else {
    where4.sin_family = AF_INET;
    where4.sin_port = htons(address.port);
    std::memcpy(&where4.sin_addr, address.octets, 4);
    where = reinterpret_cast<sockaddr*>(&where4);
  }
  // The options are variadic, so nothing converts their values: the limits must keep the types
  // libmicrohttpd reads, size_t for the memory limit and unsigned int for the others.
  // MHD_OPTION_END must close the list.
  daemon_ = MHD_start_daemon(
      flags, address.port, nullptr, nullptr, OnRequest, this, MHD_OPTION_SOCK_ADDR, where,
      MHD_OPTION_CONNECTION_LIMIT, limits_.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      limits_.per_address, MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_seconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.request_bytes, MHD_OPTION_THREAD_POOL_SIZE,
      limits_.threads, MHD_OPTION_END);
  if (!daemon_) {
    *problem =
        "cannot listen on " + address.Text() + " (is the address in use or not this computer's?)";
    return false;
  }
  // With port 0 the system chooses the port, so the real one has to be asked for after the start.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : address.port;
  return true;
}

void WebServer::Stop() {
  // Waits for the daemon's threads, so it must not be called from a request. Clearing the pointer
  // makes a second Stop, such as the destructor's, do nothing.
  if (daemon_) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

// Runs on several daemon threads at once and changes no member. The method is judged before the
// path, so a POST to an unknown path gets 405, not 404.
WebServer::Reply WebServer::Answer(const std::string& method, const std::string& path,
                                   const std::map<std::string, std::string>& query) {
  if (method != "GET" && method != "HEAD") {
    Reply reply = TextReply(405, "only GET and HEAD are answered here");
    reply.allow_header = true;
    return reply;
  }
  if (Suspicious(path)) return TextReply(400, "not a path of this server");
  if (path == "/" || path == "/index.html") {
    Reply reply;
    std::string nonce = NewNonce();
    reply.content_type = kHtml;
    reply.body = PageHtml(nonce);
    reply.policy = ContentSecurityPolicy(nonce);
    return reply;
  }
  if (path == "/api" || path.rfind("/api/", 0) == 0) {
    // Holding the shared pointer keeps this snapshot alive until the reply is built, even if the
    // source moves on to a newer one meanwhile.
    std::shared_ptr<const Snapshot> snapshot = source_();
    ApiReply api = Api(*snapshot, path, query, reasons_);
    Reply reply;
    reply.status = api.status;
    reply.content_type = kJson;
    // Texts from the server are 8-bit; what is not UTF-8 is replaced rather than refused.
    reply.body = api.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    reply.policy = ContentSecurityPolicy("");
    return reply;
  }
  return TextReply(404, "no such page: the status page is at /");
}

}  // namespace qweb
