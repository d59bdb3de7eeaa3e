#include "quillvane/services/recovery/personal_recovery_staging_pages.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace qv::recovery {
namespace {

struct Chunk {
  std::size_t begin;
  std::size_t end;
};

Json pageBody(const std::string& principal, const Json& checkpoint, const std::string& holdGeneration,
              const std::string& operationId, const PersonalResolvedHistoryStoredArtifact& stored,
              const std::vector<Json>& wire, const Chunk& chunk, std::size_t index, std::size_t count) {
  Json records = Json::array();
  for (std::size_t i = chunk.begin; i < chunk.end; ++i) records.push_back(wire[i]);
  Json binding = Json::object();
  binding["contract"] = "personal_recovery_staged_input.v1";
  binding["server_manifest_id"] = stored.artifact.binding().serverManifestId;
  binding["expected_history_checkpoint"] = checkpoint;
  binding["resolved_artifact_sha256"] = stored.receipt.artifactSha256;
  binding["logical_manifest_sha256"] = stored.receipt.plaintextManifestSha256;
  binding["encrypted_envelope_digest"] = stored.receipt.encryptedEnvelopeDigest;
  binding["candidate_dek_id"] = stored.artifact.candidateDekId();
  binding["page_count"] = count;
  binding["record_count"] = stored.artifact.recordCount();
  binding["tombstone_count"] = stored.artifact.tombstoneCount();
  Json digestInput = Json::array({"personal_recovery_staging_page.v1", principal, operationId, holdGeneration, index});
  digestInput.push_back(records);

  Json body = Json::object();
  body["contract"] = "personal_recovery_staging_page.v1";
  body["scope"] = "personal";
  body["operation_id"] = operationId;
  body["hold_generation"] = holdGeneration;
  body["binding"] = std::move(binding);
  body["page_index"] = index;
  body["page_digest"] = canonicalRecoveryDigest(digestInput);
  body["records"] = std::move(records);
  return body;
}

}  // namespace

std::vector<Json> buildPersonalRecoveryStagingPageBodies(const std::string& canonicalPrincipalId,
                                                         const Json& expectedHistoryCheckpoint,
                                                         const std::string& holdGeneration,
                                                         const std::string& operationId,
                                                         const PersonalResolvedHistoryStoredArtifact& stored) {
  std::vector<Json> wire;
  wire.reserve(stored.artifact.records().size());
  for (const PersonalEncryptedHistoryRecord& record : stored.artifact.records()) wire.push_back(record.toWireJson());

  std::vector<Chunk> chunks;
  for (std::size_t begin = 0; begin < wire.size(); begin += kStagingPageRecordLimit) {
    chunks.push_back({begin, std::min(begin + kStagingPageRecordLimit, wire.size())});
  }
  if (chunks.empty()) chunks.push_back({0, 0});

  // A body's size is its shell (the body with no records) plus its records'
  // texts and the commas between them; measured so, a re-split costs no
  // digest and no dump of the records, which made many large records take
  // minutes. Every body is still built and measured whole at the end.
  std::vector<std::size_t> recordBytes;
  recordBytes.reserve(wire.size());
  for (const Json& record : wire) recordBytes.push_back(record.dump().size());
  const std::size_t digestLength = canonicalRecoveryDigest(Json::array()).size();
  auto estimate = [&](const Chunk& chunk, std::size_t index, std::size_t count) {
    Json shell = pageBody(canonicalPrincipalId, expectedHistoryCheckpoint, holdGeneration, operationId, stored, wire,
                          Chunk{chunk.begin, chunk.begin}, index, count);
    shell["page_digest"] = std::string(digestLength, '0');
    std::size_t bytes = shell.dump().size();
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) bytes += recordBytes[i];
    return bytes + (chunk.end > chunk.begin ? chunk.end - chunk.begin - 1 : 0);
  };
  auto split = [&](std::size_t index) {
    const Chunk chunk = chunks[index];
    const std::size_t n = chunk.end - chunk.begin;
    if (n < 2) throw PersonalRecoveryStagingPageBuildException();
    const std::size_t middle = chunk.begin + n / 2;
    chunks[index] = {chunk.begin, middle};
    chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(index) + 1, Chunk{middle, chunk.end});
  };

  for (;;) {
    std::optional<std::size_t> oversized;
    for (std::size_t index = 0; index < chunks.size() && !oversized; ++index) {
      if (estimate(chunks[index], index, chunks.size()) > kStagingPageByteLimit) oversized = index;
    }
    if (oversized) {
      split(*oversized);
      continue;
    }
    std::vector<Json> bodies;
    bodies.reserve(chunks.size());
    for (std::size_t index = 0; index < chunks.size() && !oversized; ++index) {
      Json body = pageBody(canonicalPrincipalId, expectedHistoryCheckpoint, holdGeneration, operationId, stored, wire,
                           chunks[index], index, chunks.size());
      if (body.dump().size() > kStagingPageByteLimit) {
        oversized = index;
      } else {
        bodies.push_back(std::move(body));
      }
    }
    if (!oversized) return bodies;
    split(*oversized);
  }
}

}  // namespace qv::recovery
