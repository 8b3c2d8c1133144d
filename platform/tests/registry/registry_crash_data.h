// What the registry crash writer writes for sequence number i, shared with the test that checks.
#pragma once

#include <string>

namespace registry_crash {

// A new key every 50 writes, so that key creation is acknowledged and checked as well.
inline std::string KeyPath(unsigned long i) {
  return "SOFTWARE\\Crash\\Batch" + std::to_string(i / 50);
}
inline std::string ValueName(unsigned long i) { return "v" + std::to_string(i); }

// Sizes from a few bytes to more than a database page, so that some writes span pages.
inline std::string Data(unsigned long i) {
  std::string data((i * 397) % 6000 + 8, '\0');
  for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>((i * 31 + j) & 0xff);
  return data;
}

}  // namespace registry_crash
