// Costs of the crypto format library, each as a ratio to the raw library
// doing the same work in the same run:
// - sealing and opening a typical Epoch payload envelope (canonical JSON,
//   base64url, envelope parsing included), against OpenSSL AES-256-GCM
//   sealing and opening the same plaintext bytes;
// - one Access Password derivation at the default cost (64 MiB, 3 passes,
//   4 lanes), against libargon2 hashing the same password and salt.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>

#include "quillvane_crypto/argon2id.h"
#include "quillvane_crypto/canonical_json.h"
#include "quillvane_crypto/epoch_payload_v1.h"
#include "quillvane_crypto/info_strings.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::crypto::Bytes;
using qv::crypto::SecretKey;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

nlohmann::json typicalPayload() {
  return {{"v", 1},
          {"title", "PROJ-142@ quarterly review of the onboarding flow"},
          {"body", std::string("Walked through the sign-up steps with design; notes on the copy of the second "
                               "screen, the empty states and the error texts. Follow-up tickets filed for the "
                               "\xC3\xA9" "dge cases.")},
          {"category", "meetings"}};
}

Bytes rawSealOpen(const unsigned char* key, const unsigned char* iv, const Bytes& plaintext) {
  Bytes sealed(plaintext.size() + 16);
  int length = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, iv);
  EVP_EncryptUpdate(context, sealed.data(), &length, plaintext.data(), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(context, sealed.data() + length, &length);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plaintext.size());
  EVP_CIPHER_CTX_free(context);

  Bytes opened(plaintext.size());
  context = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, iv);
  EVP_DecryptUpdate(context, opened.data(), &length, sealed.data(), static_cast<int>(plaintext.size()));
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + plaintext.size());
  EVP_DecryptFinal_ex(context, opened.data() + length, &length);
  EVP_CIPHER_CTX_free(context);
  return opened;
}

void BM_EpochPayloadSealOpen(benchmark::State& state) {
  const qv::crypto::EpochPayloadV1Cipher cipher;
  const SecretKey key(Bytes(32, 0x11));
  const Bytes iv(12, 0x22);
  const nlohmann::json payload = typicalPayload();
  const Bytes plaintext = qv::crypto::canonicalJsonUtf8(payload);
  double ours = 0;
  double raw = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const std::string envelope = cipher.encrypt(iv, key, payload).toJsonString();
    benchmark::DoNotOptimize(cipher.decryptToPayload(envelope, key));
    ours += secondsSince(start);
    state.SetIterationTime(secondsSince(start));

    start = Clock::now();
    benchmark::DoNotOptimize(rawSealOpen(key.bytes().data(), iv.data(), plaintext));
    raw += secondsSince(start);
  }
  state.counters["plaintext_bytes"] = static_cast<double>(plaintext.size());
  state.counters["ratio_to_raw_openssl"] = ours / raw;
  state.counters["floor"] = 3;
}
BENCHMARK(BM_EpochPayloadSealOpen)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_AccessPasswordKekDefaultCost(benchmark::State& state) {
  using Params = qv::crypto::Argon2idParams;
  const std::string label = qv::crypto::InfoStrings::umkRecoveryPasswordKek();
  const std::string password = "correct horse battery staple";
  const Bytes random_salt(32, 0x5a);
  Bytes salt(label.begin(), label.end());
  salt.insert(salt.end(), random_salt.begin(), random_salt.end());
  double ours = 0;
  double raw = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(qv::crypto::deriveRecoveryPasswordKekV1(
        label, Params::kDefaultIterations, Params::kDefaultMemoryKiB, Params::kDefaultParallelism, password, random_salt));
    ours += secondsSince(start);
    state.SetIterationTime(secondsSince(start));

    unsigned char out[32];
    start = Clock::now();
    argon2_context context{};
    context.out = out;
    context.outlen = sizeof out;
    context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    context.pwdlen = static_cast<std::uint32_t>(password.size());
    context.salt = salt.data();
    context.saltlen = static_cast<std::uint32_t>(salt.size());
    context.t_cost = Params::kDefaultIterations;
    context.m_cost = Params::kDefaultMemoryKiB;
    context.lanes = Params::kDefaultParallelism;
    context.threads = Params::kDefaultParallelism;
    context.version = ARGON2_VERSION_13;
    benchmark::DoNotOptimize(argon2id_ctx(&context));
    raw += secondsSince(start);
  }
  state.counters["ratio_to_raw_libargon2"] = ours / raw;
}
BENCHMARK(BM_AccessPasswordKekDefaultCost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
