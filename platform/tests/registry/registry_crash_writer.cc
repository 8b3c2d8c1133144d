// Helper of the registry crash test: writes values without end, from the sequence number given
// as its argument, and prints each number on standard output once its write has returned success.
// The test kills it once it has printed enough numbers, a random moment later, and then looks
// for every number it printed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"
#include "registry_crash_data.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: registry_crash_writer FIRST\n");
    return 2;
  }
  for (unsigned long i = std::strtoul(argv[1], nullptr, 10);; ++i) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, registry_crash::KeyPath(i).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return 1;
    std::string data = registry_crash::Data(i);
    rc =
        RegSetValueExA(key, registry_crash::ValueName(i).c_str(), 0, REG_BINARY,
                       reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return 1;
    std::string line = std::to_string(i) + "\n";
    if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}
