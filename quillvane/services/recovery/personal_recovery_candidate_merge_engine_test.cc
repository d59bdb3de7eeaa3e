// The candidate merge engine over records really sealed and opened: which
// records conflict, which version an unchosen record takes, what the
// choices must cover, and that every merged record opens under the winning
// key alone.
#include "quillvane/services/recovery/personal_recovery_candidate_merge_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/async/run.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/recovery/personal_recovery_candidate_contribution_client.h"

namespace qv::recovery {
namespace {

constexpr char kOperationA[] = "1a000000-0000-4000-8000-00000000000a";
constexpr char kOperationB[] = "1b000000-0000-4000-8000-00000000000b";
constexpr char kDekA[] = "a2000000-0000-4000-8000-0000000000a2";
constexpr char kDekB[] = "b2000000-0000-4000-8000-0000000000b2";
constexpr char kServerDek[] = "d2000000-0000-4000-8000-0000000000d2";
constexpr char kWinnerDek[] = "E2000000-0000-4000-8000-0000000000E2";
const crypto::SecretKey kKeyA(crypto::Bytes(32, 0xa1));
const crypto::SecretKey kKeyB(crypto::Bytes(32, 0xb1));
const crypto::SecretKey kServerKey(crypto::Bytes(32, 0xd1));
const crypto::SecretKey kWinnerKey(crypto::Bytes(32, 0xe1));

const crypto::SecretKey& keyFor(const std::string& dekId) {
  if (dekId == kDekA) return kKeyA;
  if (dekId == kDekB) return kKeyB;
  return kServerKey;
}

struct Entry {
  std::string id;
  std::string title = "Work";
  std::string hlc = "hlc-1";
  bool deleted = false;
};

PersonalEncryptedHistoryRecord sealed(const Entry& entry, const std::string& dekId) {
  schema::EpochEntity plain;
  plain.id = entry.id;
  plain.start = Instant::fromSeconds(1'767'225'600);
  plain.end = Instant::fromSeconds(1'767'229'200);
  plain.title = entry.title;
  plain.body = "note of " + entry.title;
  plain.category = "work";
  plain.projectKey = "PRJ";
  plain.userId = "alias-1";
  plain.isBillable = false;
  const schema::EpochEntity out = epochs::EpochPayloadSealer().seal(dekId, plain, keyFor(dekId), true);
  PersonalEncryptedHistoryRecord record;
  record.recordId = entry.id;
  record.canonicalPrincipalId = "principal-1";
  record.ownerAliasId = "alias-1";
  record.start = 1'767'225'600;
  record.end = 1'767'229'200;
  record.projectKey = "PRJ";
  record.isDeleted = entry.deleted;
  record.hlc = entry.hlc;
  record.nodeId = "node-1";
  record.modified = "2026-01-01T00:00:00Z";
  record.encryptedPayload = *out.encryptedPayload;
  record.dekId = dekId;
  record.payloadId = *out.payloadHash;
  record.isBillable = false;
  return record;
}

PersonalRecoveryCandidateSource sourceOf(const std::string& id, const std::string& dekId,
                                         const std::vector<Entry>& entries) {
  PersonalRecoveryCandidateSource source;
  source.sourceId = id;
  for (const Entry& entry : entries) source.records.push_back(sealed(entry, dekId));
  source.keys.emplace(dekId, keyFor(dekId));
  return source;
}

std::vector<PersonalRecoveryCandidateSource> threeSources(const std::vector<Entry>& a, const std::vector<Entry>& b,
                                                          const std::vector<Entry>& server) {
  return {sourceOf(kOperationA, kDekA, a), sourceOf(kOperationB, kDekB, b), sourceOf("server", kServerDek, server)};
}

template <class Body>
std::string codeOf(Body body) {
  try {
    body();
  } catch (const PersonalRecoveryCandidateResolutionException& error) {
    return error.code();
  }
  return "accepted";
}

std::vector<std::string> conflictIds(const PersonalRecoveryCandidateDraft& draft) {
  std::vector<std::string> ids;
  for (const auto& conflict : draft.conflicts) ids.push_back(conflict.recordId);
  return ids;
}

// The title a merged record opens to under the winning key alone.
std::string titleUnderWinner(const PersonalEncryptedHistoryRecord& record) {
  const auto opened = epochs::EpochPersonalHistoryDecryptabilityVerifier::inspectNow(
      record, {{"e2000000-0000-4000-8000-0000000000e2", kWinnerKey}});
  return opened.value ? opened.value->title : "<sealed>";
}

class CandidateMerge : public ::testing::Test {
 protected:
  PersonalRecoveryCandidateDraft draft(std::vector<PersonalRecoveryCandidateSource> sources) {
    return runTask(engine_.createDraft(std::move(sources)));
  }
  std::vector<PersonalEncryptedHistoryRecord> resolve(const PersonalRecoveryCandidateDraft& d,
                                                      PersonalRecoveryCandidateChoices choices = {},
                                                      const crypto::SecretKey& key = kWinnerKey) {
    return runTask(engine_.resolve(std::move(choices), d, key, kWinnerDek));
  }
  PersonalRecoveryCandidateMergeEngine engine_;
};

TEST_F(CandidateMerge, EveryCandidateAndTheServerAreRequired) {
  const std::vector<Entry> one = {{"r1"}};
  EXPECT_EQ(codeOf([&] { draft({sourceOf(kOperationA, kDekA, one), sourceOf("server", kServerDek, one)}); }),
            "candidate_set_incomplete");
  EXPECT_EQ(codeOf([&] {
              draft({sourceOf(kOperationA, kDekA, one), sourceOf(kOperationA, kDekB, one),
                     sourceOf("server", kServerDek, one)});
            }),
            "candidate_set_incomplete");
}

TEST_F(CandidateMerge, TheSameEntryUnderTwoKeysIsOneMeaning) {
  const PersonalRecoveryCandidateDraft d = draft(threeSources({{"r1"}}, {{"r1"}}, {{"r1"}}));
  EXPECT_TRUE(d.conflicts.empty());
  ASSERT_EQ(d.versionsByRecordId.size(), 1u);
  EXPECT_EQ(d.versionsByRecordId[0].second.size(), 3u);
  const auto merged = resolve(d);
  ASSERT_EQ(merged.size(), 1u);
  // Taken from the first candidate and sealed afresh under the winner.
  EXPECT_EQ(merged[0].hlc, "hlc-1");
  EXPECT_EQ(merged[0].dekId, "e2000000-0000-4000-8000-0000000000e2");
  EXPECT_NE(merged[0].encryptedPayload, d.versionsByRecordId[0].second[0].record.encryptedPayload);
  EXPECT_EQ(titleUnderWinner(merged[0]), "Work");
}

TEST_F(CandidateMerge, WhatDiffersInMeaningIsAConflict) {
  struct Case {
    const char* name;
    Entry inB;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"identical", {"r1"}, false},
      {"another title", {"r1", "Play"}, true},
      {"the same content written at another time", {"r1", "Work", "hlc-2"}, true},
      {"deleted in one candidate", {"r1", "Work", "hlc-1", true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PersonalRecoveryCandidateDraft d = draft(threeSources({{"r1"}}, {c.inB}, {}));
    EXPECT_EQ(d.conflicts.size(), c.conflict ? 1u : 0u);
  }
}

TEST_F(CandidateMerge, ConflictsAreSortedAndEachRecordIsChosenOnce) {
  // Sources list their records in different orders; "r3" is on the server
  // only.
  const PersonalRecoveryCandidateDraft d = draft(threeSources({{"r9", "A9"}, {"r2", "A2"}, {"r5"}},
                                                              {{"r5"}, {"r2", "B2"}, {"r9", "B9"}},
                                                              {{"r3", "server only"}, {"r9", "S9"}}));
  EXPECT_EQ(conflictIds(d), (std::vector<std::string>{"r2", "r9"}));
  ASSERT_EQ(d.conflicts[1].versions.size(), 3u);
  EXPECT_EQ(d.conflicts[1].versions[2].sourceId, "server");
  std::vector<std::string> firstSeen;
  for (const auto& [id, versions] : d.versionsByRecordId) firstSeen.push_back(id);
  EXPECT_EQ(firstSeen, (std::vector<std::string>{"r9", "r2", "r5", "r3"}));

  const auto merged = resolve(d, {{"r2", kOperationB}, {"r9", "server"}});
  std::vector<std::string> titles;
  for (const auto& record : merged) titles.push_back(record.recordId + "=" + titleUnderWinner(record));
  EXPECT_EQ(titles, (std::vector<std::string>{"r2=B2", "r3=server only", "r5=Work", "r9=S9"}));
}

TEST_F(CandidateMerge, TheChoicesMustCoverExactlyTheConflicts) {
  const PersonalRecoveryCandidateDraft d = draft(threeSources({{"r1", "A"}, {"r2"}}, {{"r1", "B"}, {"r2"}}, {}));
  ASSERT_EQ(conflictIds(d), (std::vector<std::string>{"r1"}));
  EXPECT_EQ(codeOf([&] { resolve(d); }), "conflict_choice_required");
  EXPECT_EQ(codeOf([&] { resolve(d, {{"r1", kOperationA}, {"r2", kOperationA}}); }), "conflict_choice_required");
  EXPECT_EQ(codeOf([&] { resolve(d, {{"r1", kOperationA}}, crypto::SecretKey(crypto::Bytes(31, 1))); }),
            "conflict_choice_required");
  // Only candidates hold versions of r1: "server" names none of them.
  EXPECT_EQ(codeOf([&] { resolve(d, {{"r1", "server"}}); }), "conflict_choice_invalid");
  EXPECT_EQ(codeOf([&] { resolve(d, {{"r1", "1c000000-0000-4000-8000-00000000000c"}}); }), "conflict_choice_invalid");
  EXPECT_EQ(titleUnderWinner(resolve(d, {{"r1", kOperationB}})[0]), "B");
}

TEST_F(CandidateMerge, ARecordThatCannotBeOpenedOrAppearsTwiceStopsTheDraft) {
  std::vector<PersonalRecoveryCandidateSource> locked = threeSources({{"r1"}}, {{"r1"}}, {{"r1"}});
  locked[1].keys.clear();
  EXPECT_EQ(codeOf([&] { draft(std::move(locked)); }), "candidate_unlock_required");
  std::vector<PersonalRecoveryCandidateSource> twice = threeSources({{"r1"}, {"r1"}}, {}, {});
  EXPECT_EQ(codeOf([&] { draft(std::move(twice)); }), kMalformedCandidateResolution);
}

TEST_F(CandidateMerge, AHistoryAcrossManyBatchesKeepsEveryRecordInOrder) {
  std::vector<Entry> entries;
  for (int i = 0; i < 600; ++i) entries.push_back({"r" + std::to_string(1000 + i)});
  std::vector<Entry> reversed(entries.rbegin(), entries.rend());
  const PersonalRecoveryCandidateDraft d = draft(threeSources(reversed, entries, {}));
  EXPECT_TRUE(d.conflicts.empty());
  const auto merged = resolve(d);
  ASSERT_EQ(merged.size(), 600u);
  for (std::size_t i = 0; i < merged.size(); ++i) EXPECT_EQ(merged[i].recordId, entries[i].id);
  EXPECT_EQ(titleUnderWinner(merged[599]), "Work");
}

}  // namespace
}  // namespace qv::recovery
