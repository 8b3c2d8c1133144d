// National-language benchmark: conversion rates of MultiByteToWideChar and WideCharToMultiByte
// for a short message text in the ANSI page (read from the settings on every call), in 65001 named
// directly and in 932, and the rates of LoadStringA and FormatMessageA on a catalog. Each figure is
// calls per second of one thread. Usage: nls_bench [DIRECTORY] (default /var/tmp); the run works in
// a fresh instance root below it and removes it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/instance.h"
#include "platform/memory.h"
#include "platform/nls.h"
#include "platform/resource.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ends the whole process at the first failed call. The figures are printed only after the last
// check, so a run with a failing call prints none of them.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "nls_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Runs work count + 1 times but times and divides by count only: 200000 calls in 0.5 s give 400000
// calls per second. The lambda's own Check is inside the timed loop and so part of each figure.
template <typename Work>
double Rate(int count, Work work) {
  work();  // first use builds tables and caches
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) work();
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/var/tmp";
  // The process id keeps runs started side by side in separate directories. The directory is
  // created and made the instance root before WriteSetting is called.
  std::string root = base + "/nls_bench." + std::to_string(::getpid());
  std::filesystem::create_directories(root);
  platform::SetInstanceRoot(root);
  Check(platform::WriteSetting("acp", "65001"), "WriteSetting");

  // 53 characters, which makes 54 with the terminating NUL that a length of -1 includes.
  const std::string ascii = "The job 153.SERVER1 has been deleted from queue fast.";
  // Copying char by char into UTF-16 units is right only because the text is pure ASCII.
  const std::u16string wide(ascii.begin(), ascii.end());
  // 20 bytes forming 10 pairs, spelled as hex escapes so that the encoding of the source file has
  // no influence on them.
  const std::string japanese =
      "\x83\x57\x83\x87\x83\x75\x82\xcd\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb5\x82\xbd";
  WCHAR units[128];
  char bytes[256];
  const int n = 200000;

  double acp_in = Rate(n, [&] {
    // With length -1 the conversion covers the NUL as well, and a result of 0 means failure, hence
    // the test for > 0.
    Check(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, ascii.c_str(), -1, units, 128) > 0,
          "MB CP_ACP");
  });
  double utf8_in = Rate(n, [&] {
    Check(MultiByteToWideChar(CP_UTF8, 0, ascii.c_str(), -1, units, 128) > 0, "MB 65001");
  });
  double acp_out = Rate(n, [&] {
    Check(WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, bytes, 256, nullptr, nullptr) > 0,
          "WC CP_ACP");
  });
  double sjis_in = Rate(n, [&] {
    Check(MultiByteToWideChar(932, 0, japanese.c_str(), -1, units, 128) > 0, "MB 932");
  });
  // The count includes the NUL, so sjis_wide gets 11 units for 10 characters. This is done once
  // outside Rate, so that the way back is timed alone.
  int sjis_units = MultiByteToWideChar(932, 0, japanese.c_str(), -1, units, 128);
  std::u16string sjis_wide(units, static_cast<size_t>(sjis_units));
  double sjis_out = Rate(n, [&] {
    Check(WideCharToMultiByte(932, 0, sjis_wide.c_str(), -1, bytes, 256, nullptr, nullptr) > 0,
          "WC 932");
  });

  std::string catalog = root + "/bench.cat";
  // The temporary stream is closed at the end of this statement, so the catalog is complete on
  // disk before LoadLibraryA opens it.
  std::ofstream(catalog)
      << "[strings]\n45 = Service error 0x%1$08lX: %2$s\\n\n"
      << "[messages]\n0x40000065 = The job %1 was deleted when queue %2 was purged.%n%3\n";
  HMODULE module = LoadLibraryA(catalog.c_str());
  Check(module != nullptr, "LoadLibraryA");
  double load_string =
      Rate(n, [&] { Check(LoadStringA(module, 45, bytes, 256) > 0, "LoadStringA"); });
  double format_message = Rate(n, [&] {
    // FORMAT_MESSAGE_ARGUMENT_ARRAY makes the last parameter an array of DWORD_PTR instead of a
    // va_list, which is why the pointers are cast. The message refers to %1, %2 and %3, so the
    // array needs three entries.
    DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>("153.SERVER1"),
                           reinterpret_cast<DWORD_PTR>("fast"), reinterpret_cast<DWORD_PTR>("")};
    Check(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module,
                         0x40000065, 0, bytes, 256, reinterpret_cast<va_list*>(inserts)) > 0,
          "FormatMessageA");
  });
  FreeLibrary(module);

  std::printf("MultiByteToWideChar CP_ACP (65001 from settings), 54 bytes: %.0f calls/s\n", acp_in);
  std::printf("MultiByteToWideChar 65001 named, 54 bytes:                 %.0f calls/s\n", utf8_in);
  std::printf("WideCharToMultiByte CP_ACP (65001 from settings), 54 units: %.0f calls/s\n",
              acp_out);
  std::printf("MultiByteToWideChar 932, 10 double-byte characters:        %.0f calls/s\n", sjis_in);
  std::printf("WideCharToMultiByte 932, 10 double-byte characters:        %.0f calls/s\n",
              sjis_out);
  std::printf("LoadStringA, 33 characters:                                %.0f calls/s\n",
              load_string);
  std::printf("FormatMessageA, 3 inserts:                                 %.0f calls/s\n",
              format_message);

  platform::SetInstanceRoot("");
  std::filesystem::remove_all(root);
  return 0;
}
