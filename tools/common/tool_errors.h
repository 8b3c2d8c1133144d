// What the administrators' commands print when a call fails: the Win32 code and the system's text
// for it, on one line, after the program's name.
#pragma once

#include <cstdio>
#include <string>

#include "platform/memory.h"
#include "platform/resource.h"

namespace tools {

// The system's text for a Win32 code, without a final line break; "unknown error" when none exists.
inline std::string ErrorText(DWORD code) {
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string result = length && text ? std::string(text, length) : std::string("unknown error");
  if (text) LocalFree(text);
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
    result.pop_back();
  return result;
}

// Prints "PROGRAM: WHAT: error CODE: TEXT" to standard error and returns the exit status 1.
inline int Failure(const char* program, const std::string& what, DWORD code) {
  std::fprintf(stderr, "%s: %s: error %lu: %s\n", program, what.c_str(),
               static_cast<unsigned long>(code), ErrorText(code).c_str());
  return 1;
}

}  // namespace tools
