// The text forms of a security descriptor that the commands show and read: descriptor text, made of
// an owner part "O:SID", a group part "G:SID" and a DACL part "D:" followed by its ACEs
// "(TYPE;FLAGS;MASK;;;SID)" (TYPE A allowed or D denied, FLAGS and MASK numbers, "0x" for hex),
// or "D:NULL" for a NULL DACL; a part left out is absent from the descriptor. A SID is written
// S-1-AUTHORITY-SUB-...; reading also takes an account name in its place. The other form is
// hex: the self-relative bytes as hexadecimal digits.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace tools {

// The descriptor text of the self-relative descriptor in `bytes`; false with `*problem` set when
// the bytes are not a valid self-relative descriptor. An empty descriptor is the empty text. Masks
// and flags are written in hex.
bool DescriptorText(const std::vector<BYTE>& bytes, std::string* text, std::string* problem);

// The hex form of `bytes` (lower case, no separators).
std::string HexText(const std::vector<BYTE>& bytes);

// Reads descriptor text or hex (a word of hexadecimal digits only) into self-relative bytes;
// false with `*problem` naming what is wrong (the part, the SID, the account that is unknown).
bool ParseDescriptor(const std::string& text, std::vector<BYTE>* bytes, std::string* problem);

// A SID's text form "S-1-5-32-544"; empty for a SID that is not valid.
std::string SidText(const BYTE* sid, DWORD length);

}  // namespace tools
