// The credential service's client calls (libmunge), the only file that includes its header.
#include "net/munge_credential.h"

#include <arpa/inet.h>
#include <munge.h>

#include <cstdlib>
#include <cstring>

#include "platform/error.h"

namespace platform {
namespace {

// A context for the daemon at `socket`, freed with the object.
class Context {
 public:
  // A context that cannot be pointed at `socket` is destroyed and nulled at once, so a null get()
  // is the one sign of failure and the destructor does not free it again.
  explicit Context(const std::string& socket) : ctx_(munge_ctx_create()) {
    if (ctx_ && munge_ctx_set(ctx_, MUNGE_OPT_SOCKET, socket.c_str()) != EMUNGE_SUCCESS) {
      munge_ctx_destroy(ctx_);
      ctx_ = nullptr;
    }
  }
  ~Context() {
    if (ctx_) munge_ctx_destroy(ctx_);
  }
  // A copy would destroy the same context twice.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  munge_ctx_t get() const { return ctx_; }

 private:
  munge_ctx_t ctx_;
};

DWORD Win32FromMunge(munge_err_t error) {
  switch (error) {
    case EMUNGE_SOCKET:
    case EMUNGE_TIMEOUT:
      return ERROR_BAD_NETPATH;
    case EMUNGE_NO_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    // Whatever is neither an unreachable daemon nor lack of memory counts as a refusal, including
    // expired and replayed credentials.
    default:
      return ERROR_ACCESS_DENIED;
  }
}

}  // namespace

bool EncodeCredential(const std::string& socket, const std::string& payload,
                      std::string* credential) {
  Context context(socket);
  if (!context.get()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  // Starts null so that the free on the failure path is harmless when nothing was made.
  char* made = nullptr;
  munge_err_t result =
      munge_encode(&made, context.get(), payload.data(), static_cast<int>(payload.size()));
  if (result != EMUNGE_SUCCESS) {
    std::free(made);
    return Fail(Win32FromMunge(result));
  }
  *credential = made;
  std::free(made);
  return true;
}

bool DecodeCredential(const std::string& socket, const std::string& credential,
                      CredentialFacts* facts) {
  Context context(socket);
  if (!context.get()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  void* payload = nullptr;
  int length = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  munge_err_t result =
      munge_decode(credential.c_str(), context.get(), &payload, &length, &uid, &gid);
  if (result != EMUNGE_SUCCESS) {
    // libmunge can hand out a payload even for an expired, rewound or replayed credential; it is
    // freed here and `facts` stays untouched.
    std::free(payload);
    return Fail(Win32FromMunge(result));
  }
  facts->uid = uid;
  facts->gid = gid;
  // The length is passed because the payload may hold zero bytes; a null payload is taken as
  // empty.
  facts->payload.assign(static_cast<const char*>(payload), payload ? length : 0);
  std::free(payload);
  facts->origin.clear();
  in_addr origin{};
  // The origin belongs to the credential this context decoded last, so it is read after the
  // decode. Not getting one is no failure: origin just stays empty.
  if (munge_ctx_get(context.get(), MUNGE_OPT_ADDR4, &origin) == EMUNGE_SUCCESS &&
      origin.s_addr != 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &origin, text, sizeof text)) facts->origin = text;
  }
  return true;
}

}  // namespace platform
