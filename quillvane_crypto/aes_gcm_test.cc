#include "quillvane_crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

using testing::fromHex;
using testing::keyFromHex;
using testing::toHex;

// AES-256 cases 13 to 16 of McGrew and Viega's GCM test vectors.
struct GcmVector {
  const char* name;
  const char* key;
  const char* iv;
  const char* plaintext;
  const char* aad;
  const char* ciphertext;
  const char* tag;
};

constexpr const char* kKey15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr const char* kPlain15 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b391aafd255";
constexpr const char* kCipher15 =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
    "bcc9f662898015ad";

const GcmVector kVectors[] = {
    {"Case13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"Case14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"Case15", kKey15, "cafebabefacedbaddecaf888", kPlain15, "", kCipher15, "b094dac5d93471bdec1a502270e3cc6c"},
    {"Case16", kKey15, "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aes256Gcm, MatchesPublishedVectorsBothWays) {
  for (const GcmVector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const SecretKey key = keyFromHex(v.key);
    const Bytes sealed = aes256GcmSeal(key, fromHex(v.iv), fromHex(v.plaintext), fromHex(v.aad));
    EXPECT_EQ(toHex(sealed), std::string(v.ciphertext) + v.tag);
    const SecretBytes opened = aes256GcmOpen(key, fromHex(v.iv), sealed, fromHex(v.aad));
    EXPECT_EQ(toHex(opened), v.plaintext);
  }
}

// The contexts are kept between calls: keys, nonces, failures and threads
// must not carry over from one call to the next.
TEST(Aes256Gcm, EachCallStandsAlone) {
  const SecretKey first = keyFromHex(kKey15);
  const SecretKey second = keyFromHex("0000000000000000000000000000000000000000000000000000000000000000");
  const Bytes nonce = fromHex("cafebabefacedbaddecaf888");
  const Bytes plaintext = fromHex(kPlain15);
  const Bytes sealed = aes256GcmSeal(first, nonce, plaintext, {});
  EXPECT_EQ(toHex(sealed), std::string(kCipher15) + "b094dac5d93471bdec1a502270e3cc6c");
  const Bytes other = aes256GcmSeal(second, nonce, plaintext, {});
  EXPECT_NE(other, sealed);
  EXPECT_THROW(aes256GcmOpen(second, nonce, sealed, {}), AuthenticationError);
  EXPECT_EQ(toHex(aes256GcmOpen(first, nonce, sealed, {})), kPlain15);
  EXPECT_EQ(aes256GcmSeal(first, nonce, plaintext, {}), sealed);
  // Associated data on one call does not stay for the next.
  const Bytes with_aad = aes256GcmSeal(first, nonce, plaintext, fromHex("feedface"));
  EXPECT_NE(with_aad, sealed);
  EXPECT_EQ(aes256GcmSeal(first, nonce, plaintext, {}), sealed);
  EXPECT_THROW(aes256GcmOpen(first, nonce, with_aad, {}), AuthenticationError);
  EXPECT_EQ(toHex(aes256GcmOpen(first, nonce, with_aad, fromHex("feedface"))), kPlain15);

  std::vector<std::thread> threads;
  std::atomic<int> matches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const SecretKey& key = t % 2 == 0 ? first : second;
      const Bytes expected = t % 2 == 0 ? sealed : other;
      bool all = true;
      for (int i = 0; i < 200; ++i) {
        const Bytes again = aes256GcmSeal(key, nonce, plaintext, {});
        const SecretBytes opened = aes256GcmOpen(key, nonce, again, {});
        all = all && again == expected && Bytes(opened.begin(), opened.end()) == plaintext;
      }
      if (all) ++matches;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(matches, 4);
}

// Seals and opens once from its destructor, which a thread runs after the
// per-thread contexts of its first seal were freed (they were made later).
struct SealsWhenTheThreadEnds {
  std::atomic<int>* sealed;
  ~SealsWhenTheThreadEnds() {
    const SecretKey key = keyFromHex(kKey15);
    const Bytes nonce(kGcmNonceLength, 0x04);
    const Bytes plaintext(48, 0x05);
    const Bytes again = aes256GcmSeal(key, nonce, plaintext, {});
    const SecretBytes opened = aes256GcmOpen(key, nonce, again, {});
    if (Bytes(opened.begin(), opened.end()) == plaintext) ++*sealed;
  }
};

TEST(Aes256Gcm, WorksInAThreadsOwnEndAfterItsContextsWereFreed) {
  std::atomic<int> sealed = 0;
  std::thread worker([&sealed] {
    thread_local SealsWhenTheThreadEnds atEnd;
    atEnd.sealed = &sealed;
    const SecretKey key = keyFromHex(kKey15);
    const Bytes once = aes256GcmSeal(key, Bytes(kGcmNonceLength, 0x04), Bytes(48, 0x05), {});
    EXPECT_EQ(once.size(), 48u + kGcmTagLength);
  });
  worker.join();
  EXPECT_EQ(sealed, 1);
}

TEST(Aes256Gcm, AnyChangedByteFailsAuthentication) {
  const GcmVector& v = kVectors[3];
  const SecretKey key = keyFromHex(v.key);
  const Bytes iv = fromHex(v.iv);
  const Bytes aad = fromHex(v.aad);
  const Bytes sealed = fromHex(std::string(v.ciphertext) + v.tag);

  Bytes flipped_ciphertext = sealed;
  flipped_ciphertext[0] ^= 1;
  Bytes flipped_tag = sealed;
  flipped_tag.back() ^= 0x80;
  Bytes other_aad = aad;
  other_aad[5] ^= 1;
  Bytes other_key = fromHex(v.key);
  other_key[31] ^= 1;

  EXPECT_THROW(aes256GcmOpen(key, iv, flipped_ciphertext, aad), AuthenticationError);
  EXPECT_THROW(aes256GcmOpen(key, iv, flipped_tag, aad), AuthenticationError);
  EXPECT_THROW(aes256GcmOpen(key, iv, sealed, other_aad), AuthenticationError);
  EXPECT_THROW(aes256GcmOpen(SecretKey(other_key), iv, sealed, aad), AuthenticationError);
  EXPECT_THROW(aes256GcmOpen(key, iv, sealed, {}), AuthenticationError);
}

TEST(Aes256Gcm, RefusesKeysNoncesAndSealedBytesOfTheWrongLength) {
  const SecretKey key = testing::filledKey(7);
  EXPECT_THROW(aes256GcmSeal(testing::filledKey(7, 16), Bytes(12), {}, {}), ArgumentError);
  EXPECT_THROW(aes256GcmSeal(key, Bytes(16), {}, {}), ArgumentError);
  EXPECT_THROW(aes256GcmOpen(testing::filledKey(7, 31), Bytes(12), Bytes(16), {}), ArgumentError);
  EXPECT_THROW(aes256GcmOpen(key, Bytes(12), Bytes(15), {}), ArgumentError);
}

}  // namespace
}  // namespace qv::crypto
