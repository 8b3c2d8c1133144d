// Private object security: descriptors for objects the caller protects itself (the service's
// server and queues). Each result is one malloc'd self-relative block, released by
// DestroyPrivateObjectSecurity or replaced (and released) by SetPrivateObjectSecurity.
#include <cstdlib>
#include <cstring>

#include "core/out_of_memory.h"
#include "platform/error.h"
#include "security/security_internal.h"
#include "security/token_internal.h"

namespace platform {
namespace {

const BYTE kCreatorOwner[] = {1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0};
const BYTE kCreatorGroup[] = {1, 1, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0};

// A copy of a whole ACL (free space included) with generic bits of effective ACEs mapped.
std::vector<BYTE> MappedCopy(const BYTE* acl, const GENERIC_MAPPING& mapping) {
  std::vector<BYTE> copy(acl, acl + AclSize(acl));
  // Mapping edits the ACL in place, so it runs on the copy and leaves the source, such as a
  // creator's ACL or a token's default DACL, as it was.
  MapAclGenericBits(copy.data(), mapping);
  return copy;
}

// Adds one ACE in the plain layout: type, flags, 16-bit size, mask, SID. A 12-byte SID makes an
// ACE of 8 + 12 = 20 bytes. `sid` must not point into `aces`, because the resize may move that
// buffer.
void AppendAce(std::vector<BYTE>* aces, BYTE type, BYTE flags, DWORD mask, const BYTE* sid) {
  DWORD sid_length = SidBytesLength(sid);
  size_t at = aces->size();
  aces->resize(at + 8 + sid_length);
  // Taken after the resize, since an earlier pointer could be left dangling.
  BYTE* ace = aces->data() + at;
  ace[0] = type;
  ace[1] = flags;
  Store16(ace + 2, static_cast<WORD>(8 + sid_length));
  Store32(ace + 4, mask);
  std::memcpy(ace + 8, sid, sid_length);
}

// The largest ACL: its size is a 16-bit count of bytes and a multiple of 4.
constexpr size_t kMostAclBytes = 0xFFFC;

// The ACL a new object inherits from its parent's ACL; empty when nothing is inherited.
// Objects take the object-inherit ACEs as effective ones; containers take container-inherit ACEs
// (effective, and inheritable on unless no-propagate) and keep object-inherit ACEs as
// inherit-only. CREATOR OWNER and CREATOR GROUP become the new owner and group in effective ACEs.
// An inherited ACL can outgrow its parent's (a container's ACEs count twice, the owner's SID may be
// longer than CREATOR OWNER): one that passes kMostAclBytes sets *fits to false and is empty.
std::vector<BYTE> InheritedAcl(const BYTE* parent, bool container, const BYTE* owner,
                               const BYTE* group, const GENERIC_MAPPING& mapping, bool* fits) {
  // The ACEs are gathered without a header because their number and total size are known only
  // after the loop.
  std::vector<BYTE> aces;
  DWORD count = 0;
  for (DWORD i = 0, n = AclCount(parent); i < n; ++i) {
    const BYTE* ace = AclAce(const_cast<BYTE*>(parent), i);
    // AppendAce can write only the layout with a mask followed directly by a SID, so ACEs of other
    // types are not inherited.
    if (!IsSimpleAceType(ace[0])) continue;
    const BYTE flags = ace[1];
    const BYTE audit = flags & (SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG);
    const BYTE* sid = AceSid(ace);
    const DWORD mask = AceMask(ace);
    // An effective ACE applies to the new object itself, so its generic bits are mapped and the
    // creator SIDs replaced here. The inheritance flags are dropped, which keeps it from passing
    // further down.
    auto effective = [&] {
      const BYTE* target = SidEquals(sid, kCreatorOwner)   ? owner
                           : SidEquals(sid, kCreatorGroup) ? group
                                                           : sid;
      DWORD mapped = mask;
      MapGenericMask(&mapped, const_cast<PGENERIC_MAPPING>(&mapping));
      AppendAce(&aces, ace[0], static_cast<BYTE>(audit | INHERITED_ACE), mapped, target);
      ++count;
    };
    // Keeps the mask and SID unresolved: generic bits and creator SIDs must take their meaning
    // from the later object that inherits them, not from this container.
    auto inherit_only = [&] {
      AppendAce(&aces, ace[0],
                static_cast<BYTE>(audit | INHERITED_ACE | INHERIT_ONLY_ACE |
                                  (flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))),
                mask, sid);
      ++count;
    };
    // For a container, a parent ACE with both inherit flags yields two ACEs, an effective one and
    // an inherit-only one that keeps both flags. With no-propagate added, only the effective one
    // is made. For a plain object the same ACE yields one effective ACE.
    if (!container) {
      if (flags & OBJECT_INHERIT_ACE) effective();
    } else if (flags & CONTAINER_INHERIT_ACE) {
      effective();
      if (!(flags & NO_PROPAGATE_INHERIT_ACE)) inherit_only();
    } else if ((flags & OBJECT_INHERIT_ACE) && !(flags & NO_PROPAGATE_INHERIT_ACE)) {
      inherit_only();
    }
  }
  // Empty means that nothing was inherited and lets the caller try its next source. A bare header
  // would instead be a real ACL without entries.
  if (count == 0) return {};
  // Tested before the Store16 calls below, whose casts to 16 bits would otherwise wrap the size or
  // the count.
  if (sizeof(ACL) + aces.size() > kMostAclBytes || count > 0xFFFF) {
    *fits = false;
    return {};
  }
  std::vector<BYTE> acl(sizeof(ACL) + aces.size());
  acl[0] = parent[0];
  Store16(&acl[2], static_cast<WORD>(acl.size()));
  Store16(&acl[4], static_cast<WORD>(count));
  std::memcpy(acl.data() + sizeof(ACL), aces.data(), aces.size());
  return acl;
}

// Stores `parts` as a new malloc'd self-relative descriptor.
PSECURITY_DESCRIPTOR Allocate(const SdParts& parts) {
  // Must come from the same parts that are written below, as WriteSelfRelative clears and fills
  // exactly this many bytes.
  DWORD size = SelfRelativeSize(parts);
  BYTE* out = static_cast<BYTE*>(std::malloc(size));
  if (!out) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  WriteSelfRelative(parts, out);
  return out;
}

// A null descriptor counts as success and leaves `parts` as constructed, so the caller sees no
// owner, group or ACLs in it.
bool ReadOptional(PSECURITY_DESCRIPTOR sd, SdParts* parts) { return !sd || ReadSd(sd, parts); }

// Succeeds without touching `data` when there is no token. Callers therefore have to test the
// token again before they use a field of `data`.
bool TokenFor(HANDLE token, TokenData* data) {
  if (!token) return true;
  auto object = LookupToken(token);
  if (!object) return false;
  *data = object->Snapshot();
  return true;
}

}  // namespace
}  // namespace platform

using platform::SdParts;

// Builds the new descriptor in `out`, which only borrows pointers: into the creator's descriptor,
// the token snapshot and the two local ACL vectors. Those must stay alive and unchanged until
// Allocate has copied them. Owner and group are settled first because inherited ACEs may need them
// in place of the creator SIDs.
BOOL CreatePrivateObjectSecurity(PSECURITY_DESCRIPTOR parent, PSECURITY_DESCRIPTOR creator,
                                 PSECURITY_DESCRIPTOR* result, BOOL is_container, HANDLE token,
                                 PGENERIC_MAPPING mapping) {
  // The vectors and the token snapshot allocate memory and can throw, so the whole body runs
  // inside the wrapper.
  return platform::OrOutOfMemory<BOOL>(FALSE, [&]() -> BOOL {
    if (!result || !mapping) return platform::Fail(ERROR_INVALID_PARAMETER);
    SdParts from_parent, from_creator;
    if (!platform::ReadOptional(parent, &from_parent) ||
        !platform::ReadOptional(creator, &from_creator))
      return FALSE;
    platform::TokenData client;
    if (!platform::TokenFor(token, &client)) return FALSE;

    SdParts out;
    if (from_creator.owner) {
      // A named owner has to be one that the token may assign. The token's own default owner, used
      // below, is not put through this test.
      if (token && !platform::TokenMayOwn(client, from_creator.owner))
        return platform::Fail(ERROR_INVALID_OWNER);
      out.owner = from_creator.owner;
    } else {
      if (!token) return platform::Fail(ERROR_NO_TOKEN);
      out.owner = client.owner.data();
      out.control |= SE_OWNER_DEFAULTED;
    }
    if (from_creator.group) {
      out.group = from_creator.group;
    } else {
      if (!token) return platform::Fail(ERROR_NO_TOKEN);
      out.group = client.primary_group.data();
      out.control |= SE_GROUP_DEFAULTED;
    }

    std::vector<BYTE> dacl, sacl;
    // Shared by both calls of `choose`: an overflow in either ACL makes the whole call fail.
    bool fits = true;
    // Chooses one ACL: the creator's explicit one, the inherited one, the creator's defaulted one,
    // then `fallback`.
    auto choose = [&](bool creator_present, const BYTE* creator_acl, bool creator_defaulted,
                      const BYTE* parent_acl, const std::vector<BYTE>* fallback,
                      std::vector<BYTE>* store, bool* present, const BYTE** acl,
                      WORD defaulted_bit) {
      // An explicit null ACL also ends the search: `present` becomes true while `store` stays
      // empty, so the result has an ACL that is present but null. If the creator's ACL is marked
      // as defaulted, inheritable parent ACEs win over it, and it is used only when there are
      // none.
      if (creator && creator_present && !creator_defaulted) {
        *present = true;
        if (creator_acl) *store = platform::MappedCopy(creator_acl, *mapping);
      } else if (parent_acl &&
                 !(*store = platform::InheritedAcl(parent_acl, is_container != FALSE, out.owner,
                                                   out.group, *mapping, &fits))
                      .empty()) {
        *present = true;
      } else if (creator && creator_present) {
        *present = true;
        // Reached with a creator's ACL only if it was marked as defaulted, so the mark is carried
        // into the result.
        out.control |= defaulted_bit;
        if (creator_acl) *store = platform::MappedCopy(creator_acl, *mapping);
      } else if (fallback && !fallback->empty()) {
        *present = true;
        out.control |= defaulted_bit;
        *store = platform::MappedCopy(fallback->data(), *mapping);
      }
      *acl = store->empty() ? nullptr : store->data();
    };
    // The token's default DACL is the last resort. If it is empty too, the result has no DACL and
    // its present flag is not set here.
    choose(from_creator.dacl_present, from_creator.dacl,
           (from_creator.control & SE_DACL_DEFAULTED) != 0, parent ? from_parent.dacl : nullptr,
           token ? &client.default_dacl : nullptr, &dacl, &out.dacl_present, &out.dacl,
           SE_DACL_DEFAULTED);
    // There is no fallback for the SACL: without one from the creator or the parent, the object
    // gets none.
    choose(from_creator.sacl_present, from_creator.sacl,
           (from_creator.control & SE_SACL_DEFAULTED) != 0, parent ? from_parent.sacl : nullptr,
           nullptr, &sacl, &out.sacl_present, &out.sacl, SE_SACL_DEFAULTED);
    // An overflow looks like "nothing inherited" inside `choose`, which may then have taken a
    // later source. This test keeps such a substitute from being returned.
    if (!fits) return platform::Fail(ERROR_BAD_INHERITANCE_ACL);

    // The last step that can fail, so `*result` is written only on success.
    PSECURITY_DESCRIPTOR made = platform::Allocate(out);
    if (!made) return FALSE;
    *result = made;
    return TRUE;
  });
}

// Replaces the parts selected by `information` and keeps the rest of the old descriptor. A new
// block is built each time, so the address in `*object` changes on success and earlier pointers
// into the old block become invalid. A reported failure leaves the old block in place.
BOOL SetPrivateObjectSecurity(SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR modification,
                              PSECURITY_DESCRIPTOR* object, PGENERIC_MAPPING mapping,
                              HANDLE token) {
  return platform::OrOutOfMemory<BOOL>(FALSE, [&]() -> BOOL {
    if (!object || !*object || !mapping) return platform::Fail(ERROR_INVALID_PARAMETER);
    SdParts old, change;
    // The modification must be a valid descriptor even if `information` selects nothing from it.
    if (!platform::ReadSd(*object, &old) || !platform::ReadSd(modification, &change)) return FALSE;
    platform::TokenData client;
    if (!platform::TokenFor(token, &client)) return FALSE;

    // Starts as a set of pointers into the old block, which therefore has to live until Allocate
    // returns.
    SdParts out = old;
    std::vector<BYTE> dacl, sacl;
    if (information & OWNER_SECURITY_INFORMATION) {
      if (!change.owner) return platform::Fail(ERROR_INVALID_OWNER);
      // Setting the same owner again needs neither a token nor the right to own.
      if (!old.owner || !platform::SidEquals(change.owner, old.owner)) {
        if (!token) return platform::Fail(ERROR_NO_TOKEN);
        if (!platform::TokenMayOwn(client, change.owner))
          return platform::Fail(ERROR_INVALID_OWNER);
      }
      out.owner = change.owner;
      out.control = static_cast<WORD>((out.control & ~SE_OWNER_DEFAULTED) |
                                      (change.control & SE_OWNER_DEFAULTED));
    }
    if (information & GROUP_SECURITY_INFORMATION) {
      if (!change.group) return platform::Fail(ERROR_INVALID_PRIMARY_GROUP);
      out.group = change.group;
      out.control = static_cast<WORD>((out.control & ~SE_GROUP_DEFAULTED) |
                                      (change.control & SE_GROUP_DEFAULTED));
    }
    if (information & DACL_SECURITY_INFORMATION) {
      // Presence is copied apart from the pointer, because a DACL that is present but null differs
      // from an absent one.
      out.dacl_present = change.dacl_present;
      if (change.dacl) dacl = platform::MappedCopy(change.dacl, *mapping);
      out.dacl = dacl.empty() ? nullptr : dacl.data();
      // These bits describe the DACL, so they are replaced along with it. The present bit is not
      // among them, as WriteSelfRelative derives it from `dacl_present`.
      constexpr WORD kBits = SE_DACL_DEFAULTED | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
      out.control = static_cast<WORD>((out.control & ~kBits) | (change.control & kBits));
    }
    if (information & SACL_SECURITY_INFORMATION) {
      out.sacl_present = change.sacl_present;
      if (change.sacl) sacl = platform::MappedCopy(change.sacl, *mapping);
      out.sacl = sacl.empty() ? nullptr : sacl.data();
      constexpr WORD kBits = SE_SACL_DEFAULTED | SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED;
      out.control = static_cast<WORD>((out.control & ~kBits) | (change.control & kBits));
    }
    PSECURITY_DESCRIPTOR made = platform::Allocate(out);
    if (!made) return FALSE;
    // Freed only now, because parts that were not replaced were still being read from this block
    // during the copy.
    std::free(*object);
    *object = made;
    return TRUE;
  });
}

// Packs the requested parts into the caller's buffer; parts not asked for come out as absent. The
// size is reported through `needed` before the buffer is tested, so a first call with a null
// result can be used to measure.
BOOL GetPrivateObjectSecurity(PSECURITY_DESCRIPTOR object, SECURITY_INFORMATION information,
                              PSECURITY_DESCRIPTOR result, DWORD length, PDWORD needed) {
  if (!needed) return platform::Fail(ERROR_INVALID_PARAMETER);
  SdParts parts;
  if (!platform::ReadSd(object, &parts)) return FALSE;
  SdParts out;
  if (information & OWNER_SECURITY_INFORMATION) {
    out.owner = parts.owner;
    out.control |= parts.control & SE_OWNER_DEFAULTED;
  }
  if (information & GROUP_SECURITY_INFORMATION) {
    out.group = parts.group;
    out.control |= parts.control & SE_GROUP_DEFAULTED;
  }
  if (information & DACL_SECURITY_INFORMATION) {
    out.dacl_present = parts.dacl_present;
    out.dacl = parts.dacl;
    out.control |= parts.control & (SE_DACL_DEFAULTED | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
  }
  if (information & SACL_SECURITY_INFORMATION) {
    out.sacl_present = parts.sacl_present;
    out.sacl = parts.sacl;
    out.control |= parts.control & (SE_SACL_DEFAULTED | SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED);
  }
  // Asking only for a 28-byte owner SID gives a 20-byte header plus 28, so 48 bytes.
  DWORD size = platform::SelfRelativeSize(out);
  *needed = size;
  if (!result || length < size) return platform::Fail(ERROR_INSUFFICIENT_BUFFER);
  // `result` must not overlap `object`: the output is cleared first, while the parts still point
  // into `object`.
  platform::WriteSelfRelative(out, static_cast<BYTE*>(result));
  return TRUE;
}

BOOL DestroyPrivateObjectSecurity(PSECURITY_DESCRIPTOR* object) {
  if (!object) return platform::Fail(ERROR_INVALID_PARAMETER);
  // free accepts null, and the pointer is cleared afterwards, so a second call on the same
  // variable does nothing and succeeds.
  std::free(*object);
  *object = nullptr;
  return TRUE;
}
