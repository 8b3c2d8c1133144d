// The ACL and PCL values of the stored passwords as buffers.
#include "mapping/credential_list.h"

#include <algorithm>
#include <cstring>

#include "platform/error.h"

namespace mapping {
namespace {

// The largest ACL size that keeps ACEs aligned and fits the 16-bit size field.
constexpr size_t kLargestAcl = kMaxAclSize & ~size_t{3};

// Low byte first on any host: the bytes 01 02 00 00 give 513. The casts come before the shifts so
// that no signed value is shifted.
uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Entry `index` starts here with its 4-byte references, followed by the cipher block. The index is
// widened before the multiplication, which therefore runs in size_t.
size_t EntryOffset(DWORD index) {
  return kCredentialHeaderSize + size_t{index} * kCredentialEntrySize;
}

PACL AsAcl(Bytes& acl) { return reinterpret_cast<PACL>(acl.data()); }
// The ACL calls take a non-const PACL; callers of this overload only read through it.
PACL AsAcl(const Bytes& acl) { return reinterpret_cast<PACL>(const_cast<uint8_t*>(acl.data())); }

}  // namespace

Bytes NewCredentialAcl() {
  Bytes acl(kNewCredentialAclSize, 0);
  InitializeAcl(AsAcl(acl), kNewCredentialAclSize, ACL_REVISION);
  return acl;
}

// The header is read only once the size covers it. AclSize must equal the buffer's size, so a cut
// value or one with trailing bytes is refused.
bool IsCredentialAcl(const Bytes& acl) {
  if (acl.size() < sizeof(ACL) || acl.size() > kMaxAclSize) return false;
  Bytes aligned = acl;  // IsValidAcl reads the buffer as ACL structures
  return IsValidAcl(AsAcl(aligned)) && AsAcl(aligned)->AclSize == acl.size();
}

DWORD CredentialAclCount(const Bytes& acl) {
  return acl.size() < sizeof(ACL) ? 0 : AsAcl(acl)->AceCount;
}

// The index found is also the account's entry number in the credential list. On a miss *index is
// left as it was.
bool FindSidIndex(const Bytes& acl, PSID sid, DWORD* index) {
  if (acl.size() < sizeof(ACL) || !sid) return false;
  DWORD count = AsAcl(acl)->AceCount;
  for (DWORD i = 0; i < count; ++i) {
    void* ace = nullptr;
    if (!GetAce(AsAcl(acl), i, &ace)) continue;
    auto* allowed = static_cast<PACCESS_ALLOWED_ACE>(ace);
    if (EqualSid(&allowed->SidStart, sid)) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

// The new ACE goes to the end, so its index is the old count, the same one AppendCredential gives
// its entry.
BOOL AppendCredentialAce(Bytes* acl, PSID sid) {
  if (!acl || !IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(AsAcl(*acl), &info, sizeof info, AclSizeInformation)) return FALSE;
  // An ACE takes 8 bytes before its SID, so 12 leaves 4 to spare: a 28-byte SID asks for 40 and
  // uses 36.
  DWORD need = GetLengthSid(sid) + 12;
  if (info.AclBytesFree < need) {
    // Doubles the size in whole 512-byte steps and adds 1024: 1024 bytes become 3072, 1000 become
    // 2048.
    size_t grown = 2 * (acl->size() / 512 * 512) + 1024;
    grown = std::min(grown, kLargestAcl);
    // The cap may leave no growth or too little of it; the ACL is still unchanged here.
    if (grown <= acl->size() || grown - info.AclBytesInUse < need) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    // The larger ACL is built aside and swapped in when complete, so a failed copy leaves *acl
    // whole.
    Bytes larger(grown, 0);
    if (!InitializeAcl(AsAcl(larger), static_cast<DWORD>(grown), ACL_REVISION)) return FALSE;
    // The same ACEs in the same order with their masks and SIDs.
    for (DWORD i = 0; i < info.AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(AsAcl(*acl), i, &ace)) return FALSE;
      auto* allowed = static_cast<PACCESS_ALLOWED_ACE>(ace);
      if (!AddAccessAllowedAce(AsAcl(larger), ACL_REVISION, allowed->Mask, &allowed->SidStart))
        return FALSE;
    }
    acl->swap(larger);
  }
  // Mask 0 grants nothing: the ACE serves only to hold the SID.
  return AddAccessAllowedAce(AsAcl(*acl), ACL_REVISION, 0, sid);
}

// Later ACEs move down by one, so the list entry of the same index must go too (RemoveCredential).
BOOL DeleteCredentialAce(Bytes* acl, DWORD index) { return DeleteAce(AsAcl(*acl), index); }

BOOL InitCredentialList(Bytes* list, size_t size) {
  if (!list || size < kCredentialHeaderSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  list->assign(size, 0);
  Store32(list->data(), kCredentialMagic);
  Store32(list->data() + 4, 0);
  // The capacity is rounded down to whole entries; bytes left over at the end stay 0.
  Store32(list->data() + 8,
          static_cast<uint32_t>((size - kCredentialHeaderSize) / kCredentialEntrySize));
  Store32(list->data() + 12, 0);
  return TRUE;
}

bool IsCredentialList(const Bytes& list) {
  if (list.size() < kCredentialHeaderSize || Load32(list.data()) != kCredentialMagic) return false;
  // 64-bit arithmetic keeps a huge stored capacity from wrapping round and passing the size check.
  uint64_t count = Load32(list.data() + 4);
  uint64_t capacity = Load32(list.data() + 8);
  return count <= capacity &&
         kCredentialHeaderSize + capacity * kCredentialEntrySize <= list.size();
}

// This and the accessors below check nothing: the list must have passed IsCredentialList, and an
// index must be below the count.
DWORD CredentialCount(const Bytes& list) { return Load32(list.data() + 4); }
DWORD CredentialCapacity(const Bytes& list) { return Load32(list.data() + 8); }

uint32_t CredentialReferences(const Bytes& list, DWORD index) {
  return Load32(list.data() + EntryOffset(index));
}

void SetCredentialReferences(Bytes* list, DWORD index, uint32_t references) {
  Store32(list->data() + EntryOffset(index), references);
}

const uint8_t* CredentialCipherBlock(const Bytes& list, DWORD index) {
  return list.data() + EntryOffset(index) + 4;
}

// Sizes the new list from the capacity in use, not the buffer's length: 1500 bytes used become 2 *
// 1024 + 1024 = 3072. The result is more than 512 bytes larger.
Bytes GrowCredentialList(const Bytes& list) {
  size_t used = size_t{CredentialCapacity(list)} * kCredentialEntrySize + kCredentialHeaderSize;
  Bytes grown;
  InitCredentialList(&grown, 2 * (used / 512 * 512) + 1024);
  DWORD count = CredentialCount(list);
  Store32(grown.data() + 4, count);
  std::memcpy(grown.data() + kCredentialHeaderSize, list.data() + kCredentialHeaderSize,
              size_t{count} * kCredentialEntrySize);
  return grown;
}

BOOL AppendCredential(Bytes* list, const CredentialKey& key, const uint8_t* plain,
                      uint32_t references) {
  if (!list || !IsCredentialList(*list)) return FALSE;
  if (CredentialCount(*list) == CredentialCapacity(*list)) {
    Bytes grown = GrowCredentialList(*list);
    list->swap(grown);
    // After the swap `grown` holds the old buffer, which is wiped before it is freed.
    ClearSecret(grown.data(), grown.size());
  }
  DWORD index = CredentialCount(*list);
  SetCredentialReferences(list, index, references);
  EncipherCredential(key, plain, list->data() + EntryOffset(index) + 4);
  // The count is raised last, once the entry it admits is filled in.
  Store32(list->data() + 4, index + 1);
  return TRUE;
}

BOOL ReplaceCredential(Bytes* list, DWORD index, const CredentialKey& key, const uint8_t* plain) {
  if (!list || !IsCredentialList(*list)) return FALSE;
  if (index >= CredentialCount(*list)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // Writing starts 4 bytes into the entry, past the references, which are kept.
  EncipherCredential(key, plain, list->data() + EntryOffset(index) + 4);
  return TRUE;
}

BOOL RemoveCredential(Bytes* list, DWORD index) {
  if (!list || !IsCredentialList(*list)) return FALSE;
  DWORD count = CredentialCount(*list);
  if (index >= count) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  uint8_t* at = list->data() + EntryOffset(index);
  // With 5 entries and index 1, entries 2 to 4 move down to 1 to 3 and slot 4 is zeroed; the
  // capacity stays. The ranges overlap, hence memmove.
  std::memmove(at, at + kCredentialEntrySize, size_t{count - index - 1} * kCredentialEntrySize);
  std::memset(list->data() + EntryOffset(count - 1), 0, kCredentialEntrySize);
  Store32(list->data() + 4, count - 1);
  return TRUE;
}

}  // namespace mapping
