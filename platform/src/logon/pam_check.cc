// The password check through PAM: one conversation per logon that answers the password prompt,
// the calls into PAM serialised by one lock (modules are not re-entrant), the modules kept loaded
// between logons, and the translation of PAM's results to status values. The password is copied
// only into wiped buffers and into the reply PAM takes over (which PAM wipes when it frees it).
#include "logon/pam_check.h"

#include <dlfcn.h>
#include <link.h>
#include <security/pam_appl.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/syscall_table.h"
#include "logon/recent_checks.h"

namespace platform::logon {
namespace {

std::atomic<test_only::SecretObserver> g_observer{nullptr};

std::mutex& PamLock() {
  static std::mutex lock;
  return lock;
}

// PAM loads the modules of a service's stack at pam_start and unloads them at pam_end: a
// millisecond of loading, relocating and unmapping (with its cross-processor flushes) per logon,
// all under the lock. Every module once loaded is kept loaded for the life of the process (one more
// reference, never let go), so later logons find it in memory; the same modules run as before.
// Called under the lock after a pam_start that succeeded.
void KeepModulesLoaded() {
  static auto* kept = new std::set<std::string>;
  std::set<std::string> loaded;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* out) {
        const char* name = info->dlpi_name;
        if (name && std::strstr(name, "/security/pam_"))
          static_cast<std::set<std::string>*>(out)->insert(name);
        return 0;
      },
      &loaded);
  for (const std::string& module : loaded) {
    if (kept->count(module)) continue;
    // RTLD_NOLOAD: only a reference to the object already there, never a load of a new one.
    if (dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD)) kept->insert(module);
  }
}

struct Conversation {
  const char* password;
  unsigned delay_us = 0;
};

// Answers PAM's prompts: the password to a prompt without echo, nothing to the others (messages
// are not shown; an echoed prompt would ask for something a logon does not have).
int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* context) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* conversation = static_cast<Conversation*>(context);
  auto* replies = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      replies[i].resp = strdup(conversation->password);
      if (!replies[i].resp) {
        for (int j = 0; j < i; ++j) {
          if (replies[j].resp) {
            explicit_bzero(replies[j].resp, std::strlen(replies[j].resp));
            std::free(replies[j].resp);
          }
        }
        std::free(replies);
        return PAM_BUF_ERR;
      }
    } else if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      std::free(replies);
      return PAM_CONV_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// PAM's modules ask for a delay after a failure; it is kept here and served outside the lock, so
// that one wrong password does not hold every other logon up.
void RecordDelay(int, unsigned delay_us, void* context) {
  static_cast<Conversation*>(context)->delay_us = delay_us;
}

NTSTATUS FromPam(int result, NTSTATUS* sub_status) {
  switch (result) {
    case PAM_SUCCESS:
      *sub_status = STATUS_SUCCESS;
      return STATUS_SUCCESS;
    case PAM_USER_UNKNOWN:
      *sub_status = STATUS_NO_SUCH_USER;
      return STATUS_LOGON_FAILURE;
    case PAM_AUTH_ERR:
    case PAM_CRED_INSUFFICIENT:
    case PAM_AUTHINFO_UNAVAIL:
    case PAM_MAXTRIES:
      *sub_status = STATUS_WRONG_PASSWORD;
      return STATUS_LOGON_FAILURE;
    case PAM_ACCT_EXPIRED:
      *sub_status = STATUS_ACCOUNT_EXPIRED;
      return STATUS_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
      *sub_status = STATUS_PASSWORD_MUST_CHANGE;
      return STATUS_PASSWORD_MUST_CHANGE;
    case PAM_PERM_DENIED:
      *sub_status = STATUS_ACCOUNT_RESTRICTION;
      return STATUS_ACCOUNT_RESTRICTION;
    case PAM_BUF_ERR:
      *sub_status = STATUS_NO_MEMORY;
      return STATUS_NO_MEMORY;
    default:
      *sub_status = STATUS_UNSUCCESSFUL;
      return STATUS_UNSUCCESSFUL;
  }
}

}  // namespace

SecretBuffer::~SecretBuffer() {
  explicit_bzero(bytes_.data(), bytes_.size());
  if (auto observer = g_observer.load()) observer(bytes_.data(), bytes_.size());
}

bool Utf16ToUtf8(const WCHAR* text, size_t length, char* out, size_t capacity) {
  size_t used = 0;
  auto put = [&](unsigned byte) {
    if (used + 1 >= capacity) return false;
    out[used++] = static_cast<char>(byte);
    return true;
  };
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = static_cast<uint16_t>(text[i]);
    if (c == 0) return false;
    if (c >= 0xD800 && c < 0xDC00) {
      if (i + 1 >= length) return false;
      uint32_t low = static_cast<uint16_t>(text[++i]);
      if (low < 0xDC00 || low >= 0xE000) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    } else if (c >= 0xDC00 && c < 0xE000) {
      return false;
    }
    bool ok = c < 0x80    ? put(c)
              : c < 0x800 ? put(0xC0 | (c >> 6)) && put(0x80 | (c & 0x3F))
              : c < 0x10000
                  ? put(0xE0 | (c >> 12)) && put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F))
                  : put(0xF0 | (c >> 18)) && put(0x80 | ((c >> 12) & 0x3F)) &&
                        put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
    if (!ok) return false;
  }
  if (used >= capacity) return false;
  out[used] = '\0';
  return true;
}

NTSTATUS CheckPassword(const std::string& service, const char* user, const char* password,
                       NTSTATUS* sub_status) {
  Conversation conversation{password};
  // The digest is made outside the lock; whether it is known is asked under it, so that checks of
  // one account see each other's outcome in order.
  const RecentCheck recent(service, user, password);
  NTSTATUS status;
  {
    std::lock_guard<std::mutex> guard(PamLock());
    const pam_conv conv{&Converse, &conversation};
    pam_handle_t* pam = nullptr;
    int result = sys::PamStart(service.c_str(), user, &conv, &pam);
    if (result != PAM_SUCCESS) {
      if (pam) pam_end(pam, result);
      recent.Forget();
      *sub_status = STATUS_UNSUCCESSFUL;
      return STATUS_UNSUCCESSFUL;
    }
    KeepModulesLoaded();
    pam_set_item(pam, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&RecordDelay));
    // A password this account was logged on with a moment ago needs no new check; the account's
    // own check (expiry, restrictions) runs on every logon.
    const bool known = recent.Known();
    result =
        known ? PAM_SUCCESS : sys::PamAuthenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (result == PAM_SUCCESS) result = sys::PamAcctMgmt(pam, PAM_SILENT);
    status = FromPam(result, sub_status);
    if (status != STATUS_SUCCESS)
      recent.Forget();
    else if (!known)
      recent.Remember();
    // The conversation's context must outlive pam_end, which may still call it.
    pam_end(pam, result);
  }
  if (status != STATUS_SUCCESS && conversation.delay_us > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(conversation.delay_us));
  return status;
}

}  // namespace platform::logon

void platform::test_only::SetLogonSecretObserver(SecretObserver observer) {
  platform::logon::g_observer.store(observer);
}

void platform::test_only::AdvanceLogonCacheClock(int64_t seconds) {
  platform::logon::AdvanceRecentCheckClock(seconds);
}
