// Whole reads and writes on a pipe handle: the pipe may deliver or take a message in pieces.
#pragma once

#include "platform/types.h"

// Reads until `wanted` bytes have arrived, a read fails, or a read returns 0 bytes (the other end
// closed). Returns the result of the last ReadFile; *got holds the total read.
BOOL ReadAll(HANDLE pipe, void* buffer, DWORD wanted, DWORD* got);

// Writes until `count` bytes have gone, a write fails or writes nothing. Returns the result of the
// last WriteFile; *written holds the total written.
BOOL WriteAll(HANDLE pipe, const void* buffer, DWORD count, DWORD* written);
