// EpochDisplayDecryption: how the Epoch store turns stored rows into what
// screens show. Plaintext rows pass unchanged; encrypted rows are opened
// with their data key, bindings checked; a row that does not open becomes
// the "Protected entry" placeholder, so a list keeps one entry per row.
//
// It remembers per Epoch the last outcome and the last successful opening
// (keyed by the ciphertext's fingerprint), so unchanged ciphertext is not
// opened again, and traces one summary line per group of Epochs whose
// outcome changed. Every call prunes both records to its own batch. Loop
// thread only; concurrent calls share the records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/records/dek_resolution_result.h"

namespace qv::keys {
class EpochKeyManager;
}

namespace qv::epochs {

enum class DecryptOutcomeState {
  decryptOkBindingOk,
  decryptOkBindingMismatch,
  decryptFailKeyUnavailable,
  decryptFailCryptoInvalid,
  decryptSkippedOfflinePreauth,
};

// "DECRYPT_OK_BINDING_OK" and so on.
std::string_view logText(DecryptOutcomeState outcome);

inline constexpr char kProtectedEntryTitle[] = "Protected entry";

struct SuccessfulDecryptCacheEntry {
  std::string fingerprint;
  EpochEntity decrypted;
};

struct DecryptOutcomeLogKey {
  DecryptOutcomeState outcome = DecryptOutcomeState::decryptOkBindingOk;
  std::string dekId;                       // "(missing)" when none
  std::string visibility;                  // "private" when empty
  std::optional<std::string> workspaceId;  // none when empty

  friend bool operator==(const DecryptOutcomeLogKey&, const DecryptOutcomeLogKey&) = default;
};

struct DecryptOutcomeLogKeyHash {
  std::size_t operator()(const DecryptOutcomeLogKey& key) const;
};

struct DecryptOutcomeLogSummary {
  std::int64_t count = 0;
  std::optional<std::string> firstId;
  std::optional<std::string> lastId;

  void add(const std::string& epochId);
};

// The six ciphertext identity texts joined with "|".
std::string encryptedEpochFingerprint(const EpochEntity& epoch);
// Same identity and ciphertext, title "Protected entry", no texts, no
// project keys, no billable flag.
EpochEntity lockedPlaceholder(const EpochEntity& epoch);

using PresentationDekResolver = std::function<Task<crypto::DekResolutionResult>(EpochEntity)>;

class EpochDisplayDecryption {
 public:
  EpochDisplayDecryption(std::shared_ptr<keys::EpochKeyManager> keyManager,
                         std::shared_ptr<EpochPrivacyService> privacyService, std::shared_ptr<AppLogger> log);

  // Same length and order as `rows`. Fails only when a data-key lookup or
  // the outcome mapping fails otherwise than by an expected hold.
  Task<std::vector<EpochEntity>> decryptEpochs(std::vector<EpochEntity> rows);
  // A stored encrypted Epoch opened before it is sealed again. A payload
  // whose times or labels no longer match its row opens all the same, but
  // only when it names this row's id.
  Task<EpochEntity> decryptForReencrypt(EpochEntity epoch);
  // The data key when the key manager resolves it.
  Task<std::optional<crypto::SecretKey>> resolveKeyForEpoch(EpochEntity epoch);

  const std::map<std::string, DecryptOutcomeState>& decryptOutcomes() const { return decryptOutcomes_; }
  const std::map<std::string, SuccessfulDecryptCacheEntry>& successfulDecrypts() const { return successfulDecrypts_; }

  // Tests: the lookup used for display (to count it); the default is the
  // protected-presentation resolution through the key manager.
  void setPresentationResolverForTesting(PresentationDekResolver resolver) { resolver_ = std::move(resolver); }
  PresentationDekResolver defaultPresentationResolver();

 private:
  using ResolutionKey = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;

  // Row by row, each one's records written before the next is read.
  Task<std::vector<EpochEntity>> decryptOneByOne(std::vector<EpochEntity> rows);
  // A large batch of distinct ids: keys resolved on the loop, payloads
  // opened in a few background chunks, records written in row order after.
  Task<std::vector<EpochEntity>> decryptAsBatch(std::vector<EpochEntity> rows);
  const SuccessfulDecryptCacheEntry* cachedFormOf(const EpochEntity& row) const;
  // Keeps the records of this batch's ids only and traces the summaries.
  void finishBatch(const std::vector<EpochEntity>& shown);
  // Takes a plaintext row's fields; leaves an encrypted one as it was.
  Task<EpochEntity> decryptOne(EpochEntity& row, std::map<ResolutionKey, crypto::DekResolutionResult>& resolved);
  Task<DecryptOutcomeState> mapResolutionFailureToOutcome(crypto::DekResolutionStatus status);
  // Whether the Epoch has an id to record it under.
  bool recordDecryptOutcome(const EpochEntity& epoch, DecryptOutcomeState outcome);
  void recordDecryptOutcomeSummary(const EpochEntity& epoch, DecryptOutcomeState outcome);
  void flushDecryptOutcomeSummaryLogs();

  std::shared_ptr<keys::EpochKeyManager> keyManager_;
  std::shared_ptr<EpochPrivacyService> privacyService_;
  std::shared_ptr<AppLogger> log_;
  PresentationDekResolver resolver_;
  std::map<std::string, DecryptOutcomeState> decryptOutcomes_;
  std::map<std::string, SuccessfulDecryptCacheEntry> successfulDecrypts_;
  std::unordered_map<DecryptOutcomeLogKey, DecryptOutcomeLogSummary, DecryptOutcomeLogKeyHash> decryptOutcomeLog_;
  std::vector<DecryptOutcomeLogKey> decryptOutcomeLogOrder_;
};

}  // namespace qv::epochs
