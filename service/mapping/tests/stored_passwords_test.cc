// The cipher, the credential list's layout and growth, and the stored passwords' pair of values.
#include "mapping/stored_passwords.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mapping/credential_cipher.h"
#include "mapping/credential_key.h"
#include "mapping/credential_list.h"
#include "mapping_fixture.h"
#include "qclient/protocol.h"

namespace mapping_test {
namespace {

using mapping::CredentialBlock;

// Checks the credential cipher, the rules for the key file, and the ACL and PCL values that
// together hold the stored passwords. The instance tests change the pair through StoreCredential
// or SyncCredentialReferences, then inspect the raw registry values and read passwords back, so
// both the byte layout and the pairing of account with password are covered. PlainBlock pads a
// password with zeros and copies without a bound, so the text must be shorter than the block.
CredentialBlock PlainBlock(const std::string& password) {
  CredentialBlock block{};
  std::memcpy(block.data(), password.data(), password.size());
  return block;
}

// Stands in for counting the mappings: it ignores the SID and reports the same number each time.
// The count is captured by value, so the returned function stays usable after this call ends.
mapping::MappingCounter Fixed(DWORD count) {
  return [count](PSID, DWORD* out) {
    *out = count;
    return TRUE;
  };
}

TEST(CredentialCipher, RoundTripsAndSpreadsAChangeOverBothHalves) {
  mapping::CredentialKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 5);
  CredentialBlock plain = PlainBlock("s3cret password");
  CredentialBlock cipher{}, back{};
  mapping::EncipherCredential(key, plain.data(), cipher.data());
  EXPECT_NE(cipher, plain);
  mapping::DecipherCredential(key, cipher.data(), back.data());
  EXPECT_EQ(back, plain);
  // Byte 3 lies in the first 16-byte half and byte 20 in the second. One flipped bit in either
  // must alter both halves of the deciphered block.
  for (size_t flipped : {size_t{3}, size_t{20}}) {
    SCOPED_TRACE(flipped);
    CredentialBlock changed = cipher, out{};
    changed[flipped] ^= 1;
    mapping::DecipherCredential(key, changed.data(), out.data());
    EXPECT_NE(std::memcmp(out.data(), plain.data(), 16), 0);
    EXPECT_NE(std::memcmp(out.data() + 16, plain.data() + 16, 16), 0);
  }
}

TEST(CredentialCipher, RoundFunctionIsOneCompressionOfTheInitialState) {
  // The empty message's one padded block is 0x80 and zeros, so one compression of it from the
  // initial state is the digest of "".
  uint8_t block[64] = {0x80};
  std::array<uint8_t, 16> out = mapping::CredentialRound(block, block + 16);
  const uint8_t expected[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  EXPECT_EQ(std::memcmp(out.data(), expected, 16), 0);
}

TEST_F(MappingInstance, KeyFileMustBeOwnerOnlyAndWhole) {
  mapping::CredentialKey key{};
  EXPECT_TRUE(mapping::LoadCredentialKey(&key));
  struct Case {
    mode_t mode;
    // Each case breaks one rule only: the first has the full 96 bytes but a mode others can read,
    // the second the right mode but one byte too few.
    size_t size;
    DWORD error;
  } cases[] = {{0644, 96, ERROR_ACCESS_DENIED}, {0600, 95, ERROR_INVALID_DATA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string path = instance_.root() + "/credential.key";
    WriteKeyFile(path, 1, c.mode);
    // WriteKeyFile writes a whole key, so the short file is made by cutting it afterwards.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
    EXPECT_FALSE(mapping::LoadCredentialKey(&key));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(MappingInstance, FirstStoreMakesBothValuesAndLaterStoresReplaceOnlyTheBlock) {
  auto sid = UnixUserSid(5001);
  CredentialBlock plain = PlainBlock("first");
  ASSERT_TRUE(mapping::StoreCredential(to_, sid.data(), plain.data(), Fixed(1)));
  auto acl = Value("ACL");
  auto list = Value("PCL");
  EXPECT_EQ(acl.size(), 1024u);
  EXPECT_EQ(mapping::CredentialAclCount(acl), 1u);
  // A header of 16 bytes and 30 entries of 36 bytes: 16 + 30 * 36 = 1096.
  ASSERT_EQ(list.size(), 1096u);
  EXPECT_EQ(mapping::CredentialCount(list), 1u);
  EXPECT_EQ(mapping::CredentialCapacity(list), 30u);
  EXPECT_EQ(mapping::CredentialReferences(list, 0), 1u);
  // The field at 12 has no meaning and is written 0; entries start at 16.
  EXPECT_EQ(std::vector<uint8_t>(list.begin() + 12, list.begin() + 16), std::vector<uint8_t>(4, 0));

  // Whatever a writer left in the field at 12, the next write makes it 0 again.
  auto scribbled = list;
  std::memset(scribbled.data() + 12, 0xFF, 4);
  SetValue("PCL", scribbled);

  CredentialBlock second = PlainBlock("second");
  // The counter now says 7, yet the reference count below must still be 1: replacing a password
  // keeps the count taken at the first store.
  ASSERT_TRUE(mapping::StoreCredential(to_, sid.data(), second.data(), Fixed(7)));
  auto list2 = Value("PCL");
  EXPECT_EQ(mapping::CredentialCount(list2), 1u);
  EXPECT_EQ(mapping::CredentialReferences(list2, 0), 1u);
  EXPECT_EQ(std::vector<uint8_t>(list2.begin() + 12, list2.begin() + 16),
            std::vector<uint8_t>(4, 0));
  EXPECT_EQ(Value("ACL"), acl);
  CredentialBlock out{};
  ASSERT_TRUE(mapping::GetStoredPassword(to_, sid.data(), &out));
  EXPECT_EQ(out, second);
}

TEST_F(MappingInstance, ThirtyFirstAccountGrowsTheListAndKeepsTheFirstThirty) {
  // Fills all 30 places of the first list, so the next account has to make it grow.
  for (uint32_t i = 0; i < 30; ++i) {
    auto sid = UnixUserSid(6000 + i);
    CredentialBlock plain = PlainBlock("pw" + std::to_string(i));
    ASSERT_TRUE(mapping::StoreCredential(to_, sid.data(), plain.data(), Fixed(1)));
  }
  auto before = Value("PCL");
  ASSERT_EQ(before.size(), 1096u);
  EXPECT_EQ(mapping::CredentialCount(before), 30u);
  auto sid = UnixUserSid(6030);
  CredentialBlock plain = PlainBlock("pw30");
  ASSERT_TRUE(mapping::StoreCredential(to_, sid.data(), plain.data(), Fixed(1)));
  auto after = Value("PCL");
  // (3072 - 16) / 36 is 84 with 32 bytes left over, hence the capacity of 84.
  ASSERT_EQ(after.size(), 3072u);
  EXPECT_EQ(mapping::CredentialCapacity(after), 84u);
  EXPECT_EQ(mapping::CredentialCount(after), 31u);
  // The 30 old entries, 1080 bytes after the header, must be carried over byte for byte.
  EXPECT_EQ(std::memcmp(after.data() + 16, before.data() + 16, 30 * 36), 0);
  // Reading every account back shows that ACL positions and list entries still match after the
  // growth.
  for (uint32_t i = 0; i <= 30; ++i) {
    SCOPED_TRACE(i);
    auto s = UnixUserSid(6000 + i);
    CredentialBlock out{};
    ASSERT_TRUE(mapping::GetStoredPassword(to_, s.data(), &out));
    EXPECT_EQ(out, PlainBlock("pw" + std::to_string(i)));
  }
}

TEST_F(MappingInstance, ReleasingTheMiddleAccountKeepsTheOthersInOrder) {
  for (uint32_t i = 0; i < 3; ++i) {
    auto sid = UnixUserSid(7000 + i);
    CredentialBlock plain = PlainBlock("pw" + std::to_string(i));
    ASSERT_TRUE(mapping::StoreCredential(to_, sid.data(), plain.data(), Fixed(1)));
  }
  auto middle = UnixUserSid(7001);
  // Starts as true so that the false expected below can only come from the call.
  bool has_entry = true;
  // A count of 0 means no mapping uses the account any more, so its entry must leave both values.
  ASSERT_TRUE(mapping::SyncCredentialReferences(to_, middle.data(), Fixed(0), &has_entry));
  EXPECT_FALSE(has_entry);
  auto acl = Value("ACL");
  auto list = Value("PCL");
  EXPECT_EQ(mapping::CredentialAclCount(acl), 2u);
  EXPECT_EQ(mapping::CredentialCount(list), 2u);
  // 9 is no position in a list of two, so the check proves that the index was written. The last
  // account moves from position 2 to 1.
  DWORD index = 9;
  auto last = UnixUserSid(7002);
  ASSERT_TRUE(mapping::FindSidIndex(acl, last.data(), &index));
  EXPECT_EQ(index, 1u);
  // If only one of the two values had closed the gap, the last account would read the wrong
  // password or none.
  for (uint32_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    auto s = UnixUserSid(7000 + i);
    CredentialBlock out{};
    ASSERT_TRUE(mapping::GetStoredPassword(to_, s.data(), &out));
    EXPECT_EQ(out, PlainBlock("pw" + std::to_string(i)));
  }
  CredentialBlock out{};
  EXPECT_FALSE(mapping::GetStoredPassword(to_, middle.data(), &out));
}

TEST_F(MappingInstance, UnsoundPairsAreRefusedNeverReadAsAnotherAccount) {
  for (uint32_t i = 0; i < 2; ++i) {
    auto sid = UnixUserSid(8000 + i);
    CredentialBlock plain = PlainBlock("pw" + std::to_string(i));
    ASSERT_TRUE(mapping::StoreCredential(to_, sid.data(), plain.data(), Fixed(1)));
  }
  const auto acl = Value("ACL");
  const auto list = Value("PCL");
  // Copies the sound list and replaces one 32-bit word: offset 0 is the magic, 4 the count and 8
  // the capacity.
  auto with = [&](size_t offset, uint32_t word) {
    auto changed = list;
    std::memcpy(changed.data() + offset, &word, 4);
    return changed;
  };
  // The sound list has count 2, capacity 30 and 1096 bytes. Count 1 disagrees with the ACL's two
  // accounts, capacity 31 would need 16 + 31 * 36 = 1132 bytes, and count 40 exceeds 30.
  struct Case {
    const char* what;
    std::vector<uint8_t> list;
  } cases[] = {
      {"count below the ACL's", with(4, 1)},
      {"capacity beyond the value", with(8, 31)},
      {"count beyond the capacity", with(4, 40)},
      {"another magic", with(0, 0x12345678)},
      {"shorter than a header", std::vector<uint8_t>(list.begin(), list.begin() + 10)},
  };
  // The second account is the telling one: with the count lowered to 1, its ACL position 1 lies
  // outside the list.
  auto second = UnixUserSid(8001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetValue("PCL", c.list);
    CredentialBlock out{};
    EXPECT_FALSE(mapping::GetStoredPassword(to_, second.data(), &out));
    EXPECT_EQ(GetLastError(), BATCH_ERR_BAD_USER);
    CredentialBlock plain = PlainBlock("x");
    // An account not yet stored would have to be appended to both values, so this shows that a
    // write checks the pair before it changes either.
    EXPECT_FALSE(mapping::StoreCredential(to_, UnixUserSid(8100).data(), plain.data(), Fixed(1)));
    EXPECT_EQ(Value("PCL"), c.list);  // nothing written
    EXPECT_EQ(Value("ACL"), acl);
  }
}

TEST(CredentialAcl, StopsAtItsSixteenBitSize) {
  mapping::Bytes acl = mapping::NewCredentialAcl();
  DWORD added = 0;
  // The loop ends only when an append is refused. Each entry holds a SID of 16 bytes, so 65535
  // bytes take fewer than 4096 of them, and the limit of 10000 is reached only if the refusal
  // never comes.
  for (uint32_t uid = 1;; ++uid) {
    auto sid = UnixUserSid(uid);
    if (!mapping::AppendCredentialAce(&acl, sid.data())) break;
    ++added;
    ASSERT_LT(added, 10000u);
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_LE(acl.size(), 0xFFFFu);
  // The refused append must leave the ACL well formed and with the count it had before.
  EXPECT_TRUE(mapping::IsCredentialAcl(acl));
  EXPECT_EQ(mapping::CredentialAclCount(acl), added);
  // Growth doubled the ACL on the way: 1024, 3072, 7168, 15360, 31744, then the largest.
  EXPECT_GT(acl.size(), 31744u);
}

}  // namespace
}  // namespace mapping_test
