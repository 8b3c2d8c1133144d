// Descriptor text and hex: formatting a self-relative descriptor and building one from its text.
#include "tools/descriptor_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/account.h"
#include "platform/error.h"
#include "platform/security.h"

namespace tools {

namespace {

// Converts between the bytes of a self-relative security descriptor and the text people read and
// type. DescriptorText checks the bytes, then spells out the parts, using SidText for the SIDs.
// ParseDescriptor decodes and checks hex directly; other text it splits into parts, lets ParseSid
// and ParseAce turn the pieces into SID bytes and ACEs, builds an absolute descriptor from them
// and packs that into self-relative form. ParseSid and ParseAce set the problem text themselves,
// and their callers pass it up unchanged.
constexpr DWORD kSidHeader = 8;  // revision, count, 6-byte authority
constexpr DWORD kMostSubAuthorities = 15;

std::string Number(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  return text;
}

// Parses a decimal or 0x-hexadecimal 32-bit number making up all of `word`.
bool ParseNumber(const std::string& word, DWORD* value) {
  // Without this test an empty word would skip the loop and count as zero.
  if (word.empty()) return false;
  // A bare "0x" is too short to count as hex, so it is read as decimal and refused at the x.
  const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  unsigned long long result = 0;
  for (size_t i = hex ? 2 : 0; i < word.size(); ++i) {
    int digit;
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return false;
    result = result * (hex ? 16 : 10) + digit;
    // Testing after each digit keeps the 64-bit result from overflowing, since it is at most
    // 0xFFFFFFFF before the next multiplication. "0x1f" gives 1, then 1 * 16 + 15 = 31.
    if (result > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<DWORD>(result);
  return true;
}

// "S-1-A-S1-S2..." into SID bytes.
bool ParseSidText(const std::string& text, std::vector<BYTE>* sid) {
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
  std::vector<std::string> fields;
  size_t start = 2;
  for (;;) {
    // "S-1-5-32-544" splits into 1, 5, 32 and 544: the revision, the authority and two
    // sub-authorities.
    size_t dash = text.find('-', start);
    fields.push_back(text.substr(start, dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  // The test for two fields comes first because the unsigned subtraction after it would wrap for
  // fewer.
  if (fields.size() < 2 || fields.size() - 2 > kMostSubAuthorities || fields[0] != "1")
    return false;
  unsigned long long authority = 0;
  for (char c : fields[1]) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    authority = authority * 10 + (c - '0');
    // The authority has six bytes in a SID, so it must stay below 2^48.
    if (authority >= (1ull << 48)) return false;
  }
  if (fields[1].empty()) return false;
  sid->assign(kSidHeader, 0);
  (*sid)[0] = 1;
  (*sid)[1] = static_cast<BYTE>(fields.size() - 2);
  // The authority is stored high byte first, the sub-authorities below low byte first: 544 (0x220)
  // becomes 20 02 00 00.
  for (int i = 0; i < 6; ++i) (*sid)[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
  for (size_t i = 2; i < fields.size(); ++i) {
    DWORD sub = 0;
    // ParseNumber alone would also accept 0x numbers here. An empty field, as in "S-1-5--32",
    // passes this loop and is refused by ParseNumber.
    for (char c : fields[i])
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    if (!ParseNumber(fields[i], &sub)) return false;
    for (int b = 0; b < 4; ++b) sid->push_back(static_cast<BYTE>(sub >> (8 * b)));
  }
  return true;
}

// A SID from its text or an account name.
bool ParseSid(const std::string& text, std::vector<BYTE>* sid, std::string* problem) {
  if (ParseSidText(text, sid)) return true;
  // Text that starts with S- and a digit is reported as a malformed SID and not looked up as an
  // account name.
  if (text.size() > 1 && (text[0] == 'S' || text[0] == 's') && text[1] == '-' &&
      std::isdigit(static_cast<unsigned char>(text.size() > 2 ? text[2] : 'x'))) {
    *problem = "'" + text + "' is not a SID";
    return false;
  }
  // Room for the largest SID, 8 + 4 * 15 = 68 bytes; only the length the found SID really has is
  // copied out.
  BYTE buffer[kSidHeader + 4 * kMostSubAuthorities];
  DWORD length = sizeof buffer;
  char domain[256];
  DWORD domain_length = sizeof domain;
  SID_NAME_USE use;
  if (text.empty() ||
      !LookupAccountNameA(nullptr, text.c_str(), buffer, &length, domain, &domain_length, &use)) {
    *problem = "no account is named '" + text + "'";
    return false;
  }
  sid->assign(buffer, buffer + GetLengthSid(buffer));
  return true;
}

// One parsed ACE with its own copy of the SID, kept until all are read, because the ACL's size
// must be known before it is built.
struct Ace {
  BYTE type;
  BYTE flags;
  DWORD mask;
  std::vector<BYTE> sid;
};

bool ParseAce(const std::string& body, Ace* ace, std::string* problem) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t semicolon = body.find(';', start);
    fields.push_back(body.substr(start, semicolon - start));
    if (semicolon == std::string::npos) break;
    start = semicolon + 1;
  }
  // "A;;0x1;;;S-1-1-0" has six fields, of which the second may be empty and the fourth and fifth
  // must be.
  if (fields.size() != 6 || !fields[3].empty() || !fields[4].empty()) {
    *problem = "the ACE '(" + body + ")' is not (TYPE;FLAGS;MASK;;;SID)";
    return false;
  }
  if (fields[0] == "A") {
    ace->type = ACCESS_ALLOWED_ACE_TYPE;
  } else if (fields[0] == "D") {
    ace->type = ACCESS_DENIED_ACE_TYPE;
  } else {
    *problem = "the ACE type '" + fields[0] + "' is neither A nor D";
    return false;
  }
  DWORD flags = 0;
  // Empty flags mean 0, which is also how DescriptorText writes them. The upper limit makes the
  // later cast to BYTE lossless.
  if (!fields[1].empty() && (!ParseNumber(fields[1], &flags) || flags > VALID_INHERIT_FLAGS)) {
    *problem = "the ACE flags '" + fields[1] + "' are not inheritance flags (0 to 0x1f)";
    return false;
  }
  ace->flags = static_cast<BYTE>(flags);
  if (!ParseNumber(fields[2], &ace->mask)) {
    *problem = "the access mask '" + fields[2] + "' is not a number";
    return false;
  }
  return ParseSid(fields[5], &ace->sid, problem);
}

// Descriptor text with any part in it holds a colon, so it is never mistaken for hex. Empty text
// is not hex either and goes to the text parser.
bool IsHexWord(const std::string& text) {
  if (text.empty() || text.size() % 2) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::string SidText(const BYTE* sid, DWORD length) {
  // The header's 8 bytes must be present before the count in sid[1] is read; then 4 bytes are
  // needed per sub-authority, so S-1-5-32-544 takes 16.
  if (length < kSidHeader || sid[0] != 1 || length < kSidHeader + 4u * sid[1]) return "";
  unsigned long long authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
  std::string text = "S-1-" + std::to_string(authority);
  for (DWORD i = 0; i < sid[1]; ++i) {
    const BYTE* sub = sid + kSidHeader + 4 * i;
    // The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
    DWORD value = sub[0] | (sub[1] << 8) | (sub[2] << 16) | (static_cast<DWORD>(sub[3]) << 24);
    text += "-" + std::to_string(value);
  }
  return text;
}

std::string HexText(const std::vector<BYTE>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (BYTE b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

bool DescriptorText(const std::vector<BYTE>& bytes, std::string* text, std::string* problem) {
  text->clear();
  if (bytes.empty()) return true;
  // The Win32 calls take a non-const descriptor pointer, so they work on a copy.
  std::vector<BYTE> copy = bytes;
  PSECURITY_DESCRIPTOR sd = copy.data();
  if (!platform::IsValidRelativeSecurityDescriptor(sd, static_cast<DWORD>(copy.size()))) {
    *problem = "the descriptor's bytes are not a valid self-relative descriptor";
    return false;
  }
  PSID owner = nullptr, group = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  PACL dacl = nullptr;
  if (GetSecurityDescriptorOwner(sd, &owner, &defaulted) && owner)
    *text += "O:" + SidText(static_cast<const BYTE*>(owner), GetLengthSid(owner));
  if (GetSecurityDescriptorGroup(sd, &group, &defaulted) && group)
    *text += "G:" + SidText(static_cast<const BYTE*>(group), GetLengthSid(group));
  // Three cases stay distinct: no DACL writes nothing, a NULL DACL (everyone has full access)
  // writes "D:NULL", and a DACL without ACEs (nobody is granted access) writes a bare "D:".
  if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present) {
    if (!dacl) {
      *text += "D:NULL";
      return true;
    }
    *text += "D:";
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* entry = nullptr;
      if (!GetAce(dacl, i, &entry)) break;
      const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
      std::string type = ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE ? "A"
                         : ace->Header.AceType == ACCESS_DENIED_ACE_TYPE
                             ? "D"
                             : Number(ace->Header.AceType);
      std::string flags = ace->Header.AceFlags ? Number(ace->Header.AceFlags) : "";
      const BYTE* sid = reinterpret_cast<const BYTE*>(&ace->SidStart);
      // The SID may use only what the ACE has left after its header and mask: an ACE of 20 bytes
      // leaves 12, enough for S-1-1-0.
      DWORD sid_room = ace->Header.AceSize - offsetof(ACCESS_ALLOWED_ACE, SidStart);
      *text +=
          "(" + type + ";" + flags + ";" + Number(ace->Mask) + ";;;" + SidText(sid, sid_room) + ")";
    }
  }
  return true;
}

bool ParseDescriptor(const std::string& text, std::vector<BYTE>* bytes, std::string* problem) {
  if (IsHexWord(text)) {
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2)
      bytes->push_back(static_cast<BYTE>(std::stoi(text.substr(i, 2), nullptr, 16)));
    if (!platform::IsValidRelativeSecurityDescriptor(bytes->data(),
                                                     static_cast<DWORD>(bytes->size()))) {
      *problem = "the hex bytes are not a valid self-relative descriptor";
      return false;
    }
    return true;
  }
  std::string rest;
  // Whitespace is dropped first, so text broken over several lines reads like one line.
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) rest += c;
  std::vector<BYTE> owner, group;
  bool has_owner = false, has_group = false, has_dacl = false, null_dacl = false;
  std::vector<Ace> aces;
  size_t at = 0;
  while (at < rest.size()) {
    if (at + 2 > rest.size() || rest[at + 1] != ':' ||
        (rest[at] != 'O' && rest[at] != 'G' && rest[at] != 'D')) {
      *problem = "'" + rest.substr(at) + "' does not begin with O:, G: or D:";
      return false;
    }
    char part = rest[at];
    at += 2;
    if ((part == 'O' && has_owner) || (part == 'G' && has_group) || (part == 'D' && has_dacl)) {
      *problem = std::string("the part ") + part + ": is given twice";
      return false;
    }
    if (part == 'D') {
      has_dacl = true;
      // Anything other than NULL or an opening parenthesis ends the DACL at once, so "D:" alone
      // gives a DACL without ACEs.
      if (rest.compare(at, 4, "NULL") == 0) {
        null_dacl = true;
        at += 4;
        continue;
      }
      while (at < rest.size() && rest[at] == '(') {
        size_t close = rest.find(')', at);
        if (close == std::string::npos) {
          *problem = "the ACE '" + rest.substr(at) + "' has no closing parenthesis";
          return false;
        }
        Ace ace;
        if (!ParseAce(rest.substr(at + 1, close - at - 1), &ace, problem)) return false;
        aces.push_back(std::move(ace));
        at = close + 1;
      }
      continue;
    }
    // In "O:S-1-1-0G:S-1-1-0" the scan starts at 2 and stops at the colon at 10; stepping back to
    // 9 leaves "S-1-1-0" as the owner and G as the next part. The last part runs to the end of the
    // text.
    size_t end = at;
    while (end < rest.size() && !(rest[end] == ':' && end > at)) ++end;
    // A SID or name ends where the next part begins: the letter before the next colon.
    if (end < rest.size()) --end;
    std::vector<BYTE>& sid = part == 'O' ? owner : group;
    if (!ParseSid(rest.substr(at, end - at), &sid, problem)) return false;
    (part == 'O' ? has_owner : has_group) = true;
    at = end;
  }

  // Each ACE is counted up to SidStart plus its whole SID, since sizeof the ACE would count the
  // SID's first four bytes twice. For S-1-1-0 that is 8 + 12 = 20 bytes.
  DWORD acl_size = sizeof(ACL);
  for (const Ace& ace : aces)
    acl_size += offsetof(ACCESS_ALLOWED_ACE, SidStart) + static_cast<DWORD>(ace.sid.size());
  std::vector<BYTE> acl_buffer(acl_size);
  PACL acl = reinterpret_cast<PACL>(acl_buffer.data());
  if (has_dacl && !null_dacl) {
    if (!InitializeAcl(acl, acl_size, ACL_REVISION)) {
      *problem = "the DACL cannot be built";
      return false;
    }
    // Each ACE is appended, so the DACL keeps the order of the text; access checks go through ACEs
    // in order, so that order matters.
    for (Ace& ace : aces) {
      BOOL added =
          ace.type == ACCESS_ALLOWED_ACE_TYPE
              ? AddAccessAllowedAceEx(acl, ACL_REVISION, ace.flags, ace.mask, ace.sid.data())
              : AddAccessDeniedAceEx(acl, ACL_REVISION, ace.flags, ace.mask, ace.sid.data());
      if (!added) {
        *problem = "the ACE for " + SidText(ace.sid.data(), static_cast<DWORD>(ace.sid.size())) +
                   " cannot be added";
        return false;
      }
    }
  }
  // The absolute descriptor only points at owner, group and the ACL buffer, so these must stay
  // alive and unmoved until it is packed below.
  SECURITY_DESCRIPTOR absolute{};
  InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
  if ((has_owner && !SetSecurityDescriptorOwner(&absolute, owner.data(), FALSE)) ||
      (has_group && !SetSecurityDescriptorGroup(&absolute, group.data(), FALSE)) ||
      (has_dacl && !SetSecurityDescriptorDacl(&absolute, TRUE, null_dacl ? nullptr : acl, FALSE))) {
    *problem = "the descriptor cannot be built";
    return false;
  }
  // The first call has no buffer and serves to get the needed length; the second fills the bytes.
  // Empty text also ends here, giving a descriptor without parts and not an empty vector.
  DWORD length = 0;
  MakeSelfRelativeSD(&absolute, nullptr, &length);
  bytes->assign(length, 0);
  if (!length || !MakeSelfRelativeSD(&absolute, bytes->data(), &length)) {
    *problem = "the descriptor cannot be built";
    return false;
  }
  bytes->resize(length);
  return true;
}

}  // namespace tools
