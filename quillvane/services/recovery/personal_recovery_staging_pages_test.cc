// The staging page builder on its own: chunking, the byte bound, the split of
// an oversized chunk into its floor half and the rest, and the bodies all
// rebuilt with the new page count.
#include "quillvane/services/recovery/personal_recovery_staging_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::recovery {
namespace {

constexpr char kPrincipal[] = "principal-1";
constexpr char kOperation[] = "0a1b2c3d-0000-4000-8000-00000000abcd";
constexpr char kDek[] = "0b5c7c4e-2d1f-4a53-9e61-3c2a1b0d9e8f";
constexpr char kHold[] = "6e000001-0000-4000-8000-000000000001";

PersonalEncryptedHistoryRecord recordOf(int i, std::size_t payload) {
  PersonalEncryptedHistoryRecord r;
  char id[16];
  std::snprintf(id, sizeof id, "r-%05d", i);
  r.recordId = id;
  r.canonicalPrincipalId = kPrincipal;
  r.ownerAliasId = "u1";
  r.start = 1'773'000'000 + i;
  r.hlc = "h";
  r.nodeId = "n";
  r.modified = "m";
  r.encryptedPayload = std::string(payload, 'p');
  r.dekId = kDek;
  r.payloadId = "ph";
  return r;
}

PersonalResolvedHistoryStoredArtifact storedOf(const std::vector<std::size_t>& payloads) {
  PersonalRecoveryResolutionBinding b;
  b.profileId = "p1";
  b.operationId = kOperation;
  b.canonicalPrincipalId = kPrincipal;
  b.recognizedLocalOwnerAliases = {"u1"};
  b.sourceBackupId = "backup-1";
  b.sourceArtifactSha256 = std::string(64, '1');
  b.sourceHistoryCheckpoint = std::string(64, '2');
  b.candidateHistoryCheckpoint = std::string(64, '3');
  b.serverManifestId = std::string(64, '4');
  b.serverHistoryCheckpoint = std::string(64, '5');
  std::vector<PersonalEncryptedHistoryRecord> records;
  for (std::size_t i = 0; i < payloads.size(); ++i) records.push_back(recordOf(static_cast<int>(i), payloads[i]));
  PersonalResolvedHistoryArtifact artifact(b, kDek, {}, PersonalRecoveryResolutionMode::automaticEqual,
                                           std::move(records));
  PersonalResolvedHistoryReference receipt;
  receipt.operationId = kOperation;
  receipt.artifactSha256 = std::string(64, '8');
  receipt.plaintextManifestSha256 = std::string(64, '9');
  receipt.encryptedEnvelopeDigest = artifact.encryptedEnvelopeDigest();
  receipt.recordCount = artifact.recordCount();
  return PersonalResolvedHistoryStoredArtifact(receipt, std::move(artifact));
}

const Json kCheckpoint = {{"contract", "personal_history_checkpoint.v1"}, {"status", "available"},
                          {"digest", std::string(64, '5')}, {"record_count", 0}, {"tombstone_count", 0}};

std::vector<std::size_t> sizesOf(const std::vector<Json>& bodies) {
  std::vector<std::size_t> sizes;
  for (const Json& body : bodies) sizes.push_back(body["records"].size());
  return sizes;
}

TEST(StagingPages, AnOddOversizedChunkSplitsIntoItsFloorHalfAndTheRest) {
  // 45 records of 60,000 bytes are over the bound together; 22 and 23 fit.
  const auto stored = storedOf(std::vector<std::size_t>(45, 60'000));
  const std::vector<Json> bodies = buildPersonalRecoveryStagingPageBodies(kPrincipal, kCheckpoint, kHold, kOperation, stored);
  EXPECT_EQ(sizesOf(bodies), (std::vector<std::size_t>{22, 23}));
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(bodies[i]["page_index"], i);
    EXPECT_EQ(bodies[i]["binding"]["page_count"], 2);
    EXPECT_LE(bodies[i].dump().size(), kStagingPageByteLimit);
  }
}

TEST(StagingPages, BodiesKeepTheWireOrderOfMembersAndDigestTheirOwnPage) {
  const auto stored = storedOf({10, 10, 10});
  const std::vector<Json> bodies = buildPersonalRecoveryStagingPageBodies(kPrincipal, kCheckpoint, kHold, kOperation, stored);
  ASSERT_EQ(bodies.size(), 1u);
  std::vector<std::string> members;
  for (const auto& item : bodies[0].items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"contract", "scope", "operation_id", "hold_generation", "binding",
                                               "page_index", "page_digest", "records"}));
  const Json digestInput = Json::array({"personal_recovery_staging_page.v1", kPrincipal, kOperation, kHold, 0,
                                        bodies[0]["records"]});
  EXPECT_EQ(bodies[0]["page_digest"], canonicalRecoveryDigest(digestInput));
  EXPECT_EQ(bodies[0]["binding"]["encrypted_envelope_digest"], stored.receipt.encryptedEnvelopeDigest);
  EXPECT_EQ(bodies[0]["binding"]["candidate_dek_id"], kDek);

  // Another hold generation gives another digest.
  const auto other = buildPersonalRecoveryStagingPageBodies(kPrincipal, kCheckpoint,
                                                            "6e000002-0000-4000-8000-000000000002", kOperation, stored);
  EXPECT_NE(other[0]["page_digest"], bodies[0]["page_digest"]);
}

TEST(StagingPages, ABodyExactlyAtTheBoundFitsAndOneByteMoreDoesNot) {
  const auto one = storedOf({100});
  const std::size_t base =
      buildPersonalRecoveryStagingPageBodies(kPrincipal, kCheckpoint, kHold, kOperation, one)[0].dump().size();
  const std::size_t fits = 100 + (kStagingPageByteLimit - base);
  const auto atBound = storedOf({fits});
  const auto bodies = buildPersonalRecoveryStagingPageBodies(kPrincipal, kCheckpoint, kHold, kOperation, atBound);
  ASSERT_EQ(bodies.size(), 1u);
  // The digest changes with the payload but keeps its length.
  EXPECT_EQ(bodies[0].dump().size(), kStagingPageByteLimit);
  EXPECT_THROW(buildPersonalRecoveryStagingPageBodies(kPrincipal, kCheckpoint, kHold, kOperation, storedOf({fits + 1})),
               PersonalRecoveryStagingPageBuildException);
}

}  // namespace
}  // namespace qv::recovery
