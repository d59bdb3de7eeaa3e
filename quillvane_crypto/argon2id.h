// Argon2id (version 0x13, 32-byte output) through libargon2, and the Access
// Password KEK built on it. The cost parameters of a stored wrap come from its
// unauthenticated kek block, so they are bounded before any work is done.
// Derivation takes about a hundred milliseconds at the default cost: code on
// the event loop uses the Async forms, which run on the background pool.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "quillvane_crypto/bytes.h"

namespace qv::crypto {

struct Argon2idParams {
  static constexpr std::int64_t kDefaultMemoryKiB = 65536;
  static constexpr std::int64_t kDefaultIterations = 3;
  static constexpr std::int64_t kDefaultParallelism = 4;
  // Far above what any writer uses, low enough that a forged block cannot
  // make the device allocate or compute without end.
  static constexpr std::int64_t kMaxMemoryKiB = 1024 * 1024;
  static constexpr std::int64_t kMaxIterations = 10;
  static constexpr std::int64_t kMaxParallelism = 16;

  std::int64_t iterations = kDefaultIterations;
  std::int64_t memoryKiB = kDefaultMemoryKiB;
  std::int64_t parallelism = kDefaultParallelism;

  // Reads "memory", "iterations" and "parallelism" of a kek block's params,
  // the default for each one missing or null; a value that is not an integer
  // is a FormatError. Bounds are checked by argon2id().
  static Argon2idParams fromKekParams(const nlohmann::ordered_json& params);
};

// Checks in this order, each an ArgumentError: salt under 8 bytes ("salt"),
// memory under 8 KiB ("memoryCost"), iterations under 1 ("iterations"),
// parallelism under 1 ("parallelism"), then the upper bounds of
// Argon2idParams in the same order of names.
SecretKey argon2id(std::int64_t iterations, std::int64_t memoryKiB, std::int64_t parallelism,
                   std::string_view password, ByteView salt);
Task<SecretKey> argon2idAsync(std::int64_t iterations, std::int64_t memoryKiB, std::int64_t parallelism,
                              std::string_view password, ByteView salt);

// Argon2id of the password with the label's UTF-8 bytes followed by the
// random salt as its salt.
SecretKey deriveRecoveryPasswordKekV1(std::string_view label, std::int64_t iterations, std::int64_t memoryKiB,
                                      std::int64_t parallelism, std::string_view password, ByteView randomSalt);
Task<SecretKey> deriveRecoveryPasswordKekV1Async(std::string_view label, std::int64_t iterations,
                                                 std::int64_t memoryKiB, std::int64_t parallelism,
                                                 std::string_view password, ByteView randomSalt);

namespace detail {

// The full Argon2id input of RFC 9106 (secret key K and associated data X),
// which the product never sets; here for the published test vector.
SecretKey argon2idWithSecret(std::int64_t iterations, std::int64_t memoryKiB, std::int64_t parallelism,
                             ByteView password, ByteView salt, ByteView secret, ByteView associatedData);

}  // namespace detail

}  // namespace qv::crypto
