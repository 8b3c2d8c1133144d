// Stepping through 8-bit text of the ANSI code page by whole characters, so that a double-byte
// character stays together: its trail byte may have the value of '\\', ':' or '.', and must never
// be read as one.
#pragma once

#include <cstddef>
#include <string>

namespace exec::text {

// The offset of the character after the one at `at` (text.size() at the end).
size_t NextCharacter(const std::string& text, size_t at);

// The number of characters of `text`.
size_t CharacterCount(const std::string& text);

// The offset of the first character of `text` at or after `from` that is the single byte `c`, or
// npos.
size_t FindCharacter(const std::string& text, char c, size_t from = 0);

// The offset of the last character of `text` that is one of the single bytes of `set`, or npos.
size_t FindLastCharacterOf(const std::string& text, const char* set);

// Whether `host` (at most 15 characters) names this computer, letters compared as upper case.
bool IsThisComputer(const std::string& host);

}  // namespace exec::text
