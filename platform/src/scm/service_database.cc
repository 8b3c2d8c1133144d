// The service database on the registry: one key per service, values as Win32 stores them.
#include "scm/service_database.h"

#include <strings.h>

#include <vector>

#include "platform/error.h"
#include "platform/registry.h"
#include "platform/service.h"

namespace platform {
namespace {

// Owns one registry key and closes it at the end of the scope, on early returns too; copying is
// disabled so that no key is closed twice. out() does not close a key already held, so an object
// takes one key unless that is closed and cleared first.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The path is relative to HKEY_LOCAL_MACHINE. A backslash in the name would reach a deeper key,
// which is why ValidServiceName refuses it.
std::string ServicePath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// Asks for type and size first, then for the data. Text of type REG_EXPAND_SZ is returned as
// stored, with its variables unexpanded.
LONG ReadString(HKEY key, const char* value, std::string* text) {
  DWORD type = 0, size = 0;
  LONG rc = RegQueryValueExA(key, value, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  // One byte more than the value, because registry strings may be stored without a terminator:
  // "abc" stored as 3 bytes gets a buffer of 4 and the zero goes into buffer[3].
  std::vector<char> buffer(size + 1);
  rc = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
  if (rc != ERROR_SUCCESS) return rc;
  buffer[size] = '\0';
  *text = buffer.data();
  return ERROR_SUCCESS;
}

// Accepts only a REG_DWORD of full size. `*number` may have been written even when this fails, so
// callers set their default after the call, not before it.
LONG ReadDword(HKEY key, const char* value, DWORD* number) {
  DWORD type = 0, size = sizeof *number;
  LONG rc = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(number), &size);
  if (rc == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof *number))
    return ERROR_INVALID_DATA;
  return rc;
}

// The size includes the terminating zero, as the registry expects for strings.
LONG WriteString(HKEY key, const char* value, DWORD type, const std::string& text) {
  return RegSetValueExA(key, value, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

LONG WriteDword(HKEY key, const char* value, DWORD number) {
  return RegSetValueExA(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                        sizeof number);
}

// Deletes depth first, since RegDeleteKeyA does not remove a key that still has subkeys. The first
// error ends it, leaving what was not yet deleted.
LONG DeleteTree(HKEY parent, const std::string& sub_key) {
  Key key;
  LONG rc = RegOpenKeyExA(parent, sub_key.c_str(), 0, KEY_ALL_ACCESS, key.out());
  if (rc != ERROR_SUCCESS) return rc;
  for (;;) {
    char name[REG_MAX_KEY_NAME + 1];
    DWORD size = sizeof name;
    // The index stays 0 because each pass deletes the subkey it found and the next one moves into
    // its place; counting up would skip keys. It also means a failed deletion must return, or the
    // loop would find the same key for ever.
    rc = RegEnumKeyExA(key.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    rc = DeleteTree(key.get(), name);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return RegDeleteKeyA(parent, sub_key.c_str());
}

}  // namespace

// Makes sure the services key exists; the key itself is closed again on return.
DWORD OpenServiceDatabase() {
  Key key;
  return RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
}

DWORD ReadServiceConfig(const std::string& name, ServiceConfig* config) {
  Key services;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, services.out());
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  // The stored spelling of the name: the subkey that matches without regard to case.
  std::string stored;
  // Opening the key by name would work in any case but would not tell how the name was written at
  // creation, so the subkeys are listed and compared.
  for (DWORD index = 0;; ++index) {
    char found[REG_MAX_KEY_NAME + 1];
    DWORD size = sizeof found;
    rc = RegEnumKeyExA(services.get(), index, found, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (rc != ERROR_SUCCESS) return rc;
    if (strcasecmp(found, name.c_str()) == 0) {
      stored = found;
      break;
    }
  }
  Key key;
  rc = RegOpenKeyExA(services.get(), stored.c_str(), 0, KEY_READ, key.out());
  // The key may have been deleted since it was listed, which is the same to the caller as not
  // finding it.
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  // Filled in locally and copied out at the end, so `*config` is unchanged when this fails.
  ServiceConfig c;
  c.name = stored;
  // A key without a program (the event log's own key, say) is no service.
  rc = ReadString(key.get(), "ImagePath", &c.image_path);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  // Only the program path is required. From here on, a value that is missing or of the wrong type
  // gets a default instead of failing the read.
  if (ReadString(key.get(), "DisplayName", &c.display_name) != ERROR_SUCCESS)
    c.display_name = stored;
  if (ReadDword(key.get(), "Type", &c.type) != ERROR_SUCCESS) c.type = SERVICE_WIN32_OWN_PROCESS;
  if (ReadDword(key.get(), "Start", &c.start) != ERROR_SUCCESS) c.start = SERVICE_DEMAND_START;
  if (ReadDword(key.get(), "ErrorControl", &c.error_control) != ERROR_SUCCESS)
    c.error_control = SERVICE_ERROR_NORMAL;
  DWORD flag = 0;
  // A missing flag and a flag of 0 both mean the service is not marked.
  c.delete_pending = ReadDword(key.get(), "DeleteFlag", &flag) == ERROR_SUCCESS && flag != 0;
  *config = c;
  return ERROR_SUCCESS;
}

DWORD CreateServiceEntry(const ServiceConfig& config) {
  Key services;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, services.out(), nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // No other service may use this name or display name as its name or display name.
  for (DWORD index = 0;; ++index) {
    char found[REG_MAX_KEY_NAME + 1];
    DWORD size = sizeof found;
    rc = RegEnumKeyExA(services.get(), index, found, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    ServiceConfig other;
    // Keys that are not services, or that cannot be read, do not take part in the name check.
    if (ReadServiceConfig(found, &other) != ERROR_SUCCESS) continue;
    if (strcasecmp(found, config.name.c_str()) == 0)
      return other.delete_pending ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
    // Names and display names share one space, compared both ways: a new service with display name
    // "Spooler" collides with an existing one whose name is "spooler".
    if (strcasecmp(other.display_name.c_str(), config.display_name.c_str()) == 0 ||
        strcasecmp(found, config.display_name.c_str()) == 0 ||
        strcasecmp(other.display_name.c_str(), config.name.c_str()) == 0)
      return ERROR_DUPLICATE_SERVICE_NAME;
  }
  Key key;
  DWORD disposition = 0;
  rc = RegCreateKeyExA(services.get(), config.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_ALL_ACCESS, nullptr, key.out(), &disposition);
  if (rc != ERROR_SUCCESS) return rc;
  // Another process may have created it since the check (or the name is a key that is not a
  // service, such as EventLog): only the creator of the key makes the service.
  if (disposition != REG_CREATED_NEW_KEY) return ERROR_SERVICE_EXISTS;
  // Stops at the first write that fails, with its error in `rc`. ImagePath is written last: until
  // it exists ReadServiceConfig treats the key as no service, so other processes do not see a
  // half-written one.
  if ((rc = WriteDword(key.get(), "Type", config.type)) != ERROR_SUCCESS ||
      (rc = WriteDword(key.get(), "Start", config.start)) != ERROR_SUCCESS ||
      (rc = WriteDword(key.get(), "ErrorControl", config.error_control)) != ERROR_SUCCESS ||
      (rc = WriteString(key.get(), "DisplayName", REG_SZ, config.display_name)) != ERROR_SUCCESS ||
      (rc = WriteString(key.get(), "ObjectName", REG_SZ, "LocalSystem")) != ERROR_SUCCESS ||
      (rc = WriteString(key.get(), "ImagePath", REG_EXPAND_SZ, config.image_path)) !=
          ERROR_SUCCESS) {
    // The key is closed before its tree is deleted, and cleared so that the destructor does not
    // close it again. The caller gets the error of the failed write, whatever the deletion
    // returns.
    RegCloseKey(*key.out());
    *key.out() = nullptr;
    DeleteTree(services.get(), config.name);
    return rc;
  }
  return ERROR_SUCCESS;
}

DWORD DeleteServiceEntry(const std::string& name) {
  LONG rc = DeleteTree(HKEY_LOCAL_MACHINE, ServicePath(name));
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc;
}

// Only sets a flag; the entry stays readable. PrepareStart refuses to start such a service, and
// the entry goes when CreateServiceA or OpenServiceA finds it stopped.
DWORD MarkServiceForDelete(const std::string& name) {
  Key key;
  LONG rc =
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServicePath(name).c_str(), 0, KEY_ALL_ACCESS, key.out());
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  return WriteDword(key.get(), "DeleteFlag", 1);
}

}  // namespace platform
