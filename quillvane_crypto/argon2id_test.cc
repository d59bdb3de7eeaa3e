#include "quillvane_crypto/argon2id.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/run.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

using nlohmann::ordered_json;
using testing::fromHex;
using testing::toHex;

TEST(Argon2id, MatchesRfc9106Vector) {
  const SecretKey tag = detail::argon2idWithSecret(3, 32, 4, Bytes(32, 0x01), Bytes(16, 0x02), Bytes(8, 0x03),
                                                   Bytes(12, 0x04));
  EXPECT_EQ(toHex(tag.bytes()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, PlainFormIsTheFullFormWithoutSecretOrData) {
  const Bytes salt(16, 0x02);
  EXPECT_EQ(argon2id(2, 64, 1, "password", salt), detail::argon2idWithSecret(2, 64, 1, asBytes("password"), salt, {}, {}));
}

struct CostCase {
  const char* name;
  std::int64_t iterations, memory, parallelism;
  std::size_t salt_length;
  const char* error_name;
  const char* message;
};

TEST(Argon2id, RefusesCostsOutsideTheBoundsInOrder) {
  const CostCase cases[] = {
      {"ShortSaltFirst", 0, 0, 0, 7, "salt", "Salt must be at least 8 bytes"},
      {"MemoryBeforeIterations", 0, 7, 0, 8, "memoryCost", "Memory cost must be at least 8 KB"},
      {"IterationsBeforeParallelism", 0, 8, 0, 8, "iterations", "Iterations must be at least 1"},
      {"Parallelism", 1, 8, 0, 8, "parallelism", "Parallelism must be at least 1"},
      {"MemoryAboveOneGibibyte", 1, 1024 * 1024 + 1, 1, 8, "memoryCost", "Memory cost must be at most 1048576 KB"},
      {"IterationsAboveTen", 11, 64, 1, 8, "iterations", "Iterations must be at most 10"},
      {"ParallelismAboveSixteen", 1, 1024, 17, 8, "parallelism", "Parallelism must be at most 16"},
      {"NegativeMemory", 1, -1, 1, 8, "memoryCost", "Memory cost must be at least 8 KB"},
  };
  for (const CostCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      argon2id(c.iterations, c.memory, c.parallelism, "pw", Bytes(c.salt_length, 1));
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.name(), c.error_name);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Argon2idParams, MissingValuesTakeTheDefaults) {
  const Argon2idParams params = Argon2idParams::fromKekParams(ordered_json{{"salt", "AAAA"}, {"kdf", "argon2id"}});
  EXPECT_EQ(params.memoryKiB, 65536);
  EXPECT_EQ(params.iterations, 3);
  EXPECT_EQ(params.parallelism, 4);
}

TEST(Argon2idParams, StoredValuesWinAndMistypedOnesAreRefused) {
  const Argon2idParams params =
      Argon2idParams::fromKekParams(ordered_json{{"memory", 1024}, {"iterations", 2}, {"parallelism", nullptr}});
  EXPECT_EQ(params.memoryKiB, 1024);
  EXPECT_EQ(params.iterations, 2);
  EXPECT_EQ(params.parallelism, 4);
  EXPECT_THROW(Argon2idParams::fromKekParams(ordered_json{{"memory", "65536"}}), FormatError);
  EXPECT_THROW(Argon2idParams::fromKekParams(ordered_json{{"iterations", 3.0}}), FormatError);
}

TEST(DeriveRecoveryPasswordKekV1, SaltIsTheLabelFollowedByTheRandomSalt) {
  const Bytes random_salt = fromHex("0102030405060708090a0b0c0d0e0f10");
  const SecretKey kek =
      deriveRecoveryPasswordKekV1("quillvane:recovery-password:v1:umk", 1, 64, 1, "correct horse", random_salt);
  // Computed once with an independent Argon2id over label bytes + salt.
  EXPECT_EQ(toHex(kek.bytes()), "e7dd1d8a172287b4b680e31cc57c539141848e8c65940e1cad26631ada6572bf");
}

Task<SecretKey> deriveOffTheLoop(std::thread::id* resumed_on) {
  std::string password = "correct horse";
  Bytes salt(16, 3);
  Task<SecretKey> pending = deriveRecoveryPasswordKekV1Async("label", 1, 64, 1, password, salt);
  // The task copied its inputs when it was made.
  password.assign(password.size(), 'x');
  salt.assign(salt.size(), 0);
  SecretKey key = co_await std::move(pending);
  *resumed_on = std::this_thread::get_id();
  co_return key;
}

TEST(DeriveRecoveryPasswordKekV1, AsyncFormGivesTheSameKeyOnTheLoopThread) {
  std::thread::id resumed_on;
  const SecretKey key = runTask(deriveOffTheLoop(&resumed_on));
  EXPECT_EQ(key, deriveRecoveryPasswordKekV1("label", 1, 64, 1, "correct horse", Bytes(16, 3)));
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(Argon2id, AsyncFormCarriesBoundErrorsThroughTheAwait) {
  EXPECT_THROW(runTask(argon2idAsync(11, 64, 1, "pw", Bytes(16, 0))), ArgumentError);
}

}  // namespace
}  // namespace qv::crypto
