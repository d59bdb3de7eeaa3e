#include "quillvane_crypto/argon2id.h"

#include <argon2.h>

#include <string>
#include <utility>

#include "base/async/background.h"
#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

constexpr std::size_t kOutputLength = 32;

void checkCosts(std::int64_t iterations, std::int64_t memoryKiB, std::int64_t parallelism, ByteView salt) {
  if (salt.size() < 8) {
    throw ArgumentError("salt", "Salt must be at least 8 bytes", static_cast<std::int64_t>(salt.size()));
  }
  if (memoryKiB < 8) throw ArgumentError("memoryCost", "Memory cost must be at least 8 KB", memoryKiB);
  if (iterations < 1) throw ArgumentError("iterations", "Iterations must be at least 1", iterations);
  if (parallelism < 1) throw ArgumentError("parallelism", "Parallelism must be at least 1", parallelism);
  if (memoryKiB > Argon2idParams::kMaxMemoryKiB) {
    throw ArgumentError("memoryCost", "Memory cost must be at most 1048576 KB", memoryKiB);
  }
  if (iterations > Argon2idParams::kMaxIterations) {
    throw ArgumentError("iterations", "Iterations must be at most 10", iterations);
  }
  if (parallelism > Argon2idParams::kMaxParallelism) {
    throw ArgumentError("parallelism", "Parallelism must be at most 16", parallelism);
  }
}

std::int64_t readCost(const nlohmann::ordered_json& params, const char* key, std::int64_t fallback) {
  if (!params.is_object()) return fallback;
  const auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->template get<std::uint64_t>() > INT64_MAX)) {
    return it->template get<std::int64_t>();
  }
  throw FormatError(std::string("Invalid Argon2id parameter in kek block: ") + key);
}

Bytes labelledSalt(std::string_view label, ByteView randomSalt) {
  Bytes salt(label.begin(), label.end());
  salt.insert(salt.end(), randomSalt.begin(), randomSalt.end());
  return salt;
}

std::uint8_t* writable(ByteView bytes) { return const_cast<std::uint8_t*>(bytes.empty() ? nullptr : bytes.data()); }

}  // namespace

Argon2idParams Argon2idParams::fromKekParams(const nlohmann::ordered_json& params) {
  Argon2idParams out;
  out.memoryKiB = readCost(params, "memory", kDefaultMemoryKiB);
  out.iterations = readCost(params, "iterations", kDefaultIterations);
  out.parallelism = readCost(params, "parallelism", kDefaultParallelism);
  return out;
}

namespace detail {

SecretKey argon2idWithSecret(std::int64_t iterations, std::int64_t memoryKiB, std::int64_t parallelism,
                             ByteView password, ByteView salt, ByteView secret, ByteView associatedData) {
  checkCosts(iterations, memoryKiB, parallelism, salt);
  SecretBytes out(kOutputLength);
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  context.pwd = writable(password);
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = writable(salt);
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.secret = writable(secret);
  context.secretlen = static_cast<std::uint32_t>(secret.size());
  context.ad = writable(associatedData);
  context.adlen = static_cast<std::uint32_t>(associatedData.size());
  context.t_cost = static_cast<std::uint32_t>(iterations);
  context.m_cost = static_cast<std::uint32_t>(memoryKiB);
  context.lanes = static_cast<std::uint32_t>(parallelism);
  context.threads = static_cast<std::uint32_t>(parallelism);
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int result = argon2id_ctx(&context);
  if (result != ARGON2_OK) throw CryptoError(std::string("Argon2id failed: ") + argon2_error_message(result));
  return SecretKey(std::move(out));
}

}  // namespace detail

SecretKey argon2id(std::int64_t iterations, std::int64_t memoryKiB, std::int64_t parallelism,
                   std::string_view password, ByteView salt) {
  return detail::argon2idWithSecret(iterations, memoryKiB, parallelism, asBytes(password), salt, {}, {});
}

Task<SecretKey> argon2idAsync(std::int64_t iterations, std::int64_t memoryKiB, std::int64_t parallelism,
                              std::string_view password, ByteView salt) {
  // Not a coroutine itself: the inputs are copied now, while the caller's
  // views are still valid, not when the task first runs.
  auto work = [iterations, memoryKiB, parallelism, secret = SecretBytes(password.begin(), password.end()),
               salt = Bytes(salt.begin(), salt.end())] {
    return detail::argon2idWithSecret(iterations, memoryKiB, parallelism, secret, salt, {}, {});
  };
  return runInBackground(std::move(work));
}

SecretKey deriveRecoveryPasswordKekV1(std::string_view label, std::int64_t iterations, std::int64_t memoryKiB,
                                      std::int64_t parallelism, std::string_view password, ByteView randomSalt) {
  return argon2id(iterations, memoryKiB, parallelism, password, labelledSalt(label, randomSalt));
}

Task<SecretKey> deriveRecoveryPasswordKekV1Async(std::string_view label, std::int64_t iterations,
                                                 std::int64_t memoryKiB, std::int64_t parallelism,
                                                 std::string_view password, ByteView randomSalt) {
  const Bytes salt = labelledSalt(label, randomSalt);
  return argon2idAsync(iterations, memoryKiB, parallelism, password, salt);
}

}  // namespace qv::crypto
