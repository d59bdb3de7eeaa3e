#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/time/iso8601.h"
#include "quillvane/startup/error_kinds.h"

namespace qv {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kContract[] = "personal_remote_binding_evidence.v1";
constexpr char kMalformed[] = "Malformed remote-binding evidence.";
constexpr char kForeign[] = "Foreign remote-binding evidence.";

bool readFlag(const Json& document, const char* name) {
  auto found = document.find(name);
  if (found == document.end() || !found->is_boolean()) throw FormatError(kMalformed);
  return found->get<bool>();
}

PersonalRemoteBindingEvidence decode(const std::string& text) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::parse_error& error) {
    throw FormatError(error.what());
  }
  if (!document.is_object()) throw FormatError(kMalformed);
  auto contract = document.find("contract");
  auto profile = document.find("profile_id");
  auto created = document.find("created_at_utc");
  if (contract == document.end() || *contract != kContract) throw FormatError(kMalformed);
  if (profile == document.end() || !profile->is_string()) throw FormatError(kMalformed);
  if (created == document.end() || !created->is_string()) throw FormatError(kMalformed);
  PersonalRemoteBindingEvidence evidence;
  evidence.profileId = profile->get<std::string>();
  try {
    evidence.createdAtUtc = parseIso8601(created->get_ref<const std::string&>(), TimeZone::utc());
  } catch (const InvalidTimestampError&) {
    throw FormatError(kMalformed);
  }
  evidence.httpTargetObserved = readFlag(document, "http_target_observed");
  evidence.filesystemTargetObserved = readFlag(document, "filesystem_target_observed");
  evidence.nodeCursorOrRequestObserved = readFlag(document, "node_cursor_or_request_observed");
  evidence.remotePublicationOrReadbackObserved = readFlag(document, "remote_publication_or_readback_observed");
  return evidence;
}

}  // namespace

std::string PersonalRemoteBindingEvidence::toJsonString() const {
  Json document = Json::object();
  document["contract"] = kContract;
  document["profile_id"] = profileId;
  document["created_at_utc"] = formatIso8601Utc(createdAtUtc);
  document["http_target_observed"] = httpTargetObserved;
  document["filesystem_target_observed"] = filesystemTargetObserved;
  document["node_cursor_or_request_observed"] = nodeCursorOrRequestObserved;
  document["remote_publication_or_readback_observed"] = remotePublicationOrReadbackObserved;
  return document.dump();
}

PersonalRemoteBindingEvidenceStore::PersonalRemoteBindingEvidenceStore(std::string profileId,
                                                                       std::shared_ptr<SecureStorage> storage,
                                                                       const Clock& clock)
    : profile_id_(std::move(profileId)), storage_(std::move(storage)), clock_(clock) {}

Task<std::optional<PersonalRemoteBindingEvidence>> PersonalRemoteBindingEvidenceStore::read() {
  std::optional<std::string> stored = co_await storage_->read(kPersonalRemoteBindingEvidenceKey);
  if (!stored) co_return std::nullopt;
  PersonalRemoteBindingEvidence evidence = decode(*stored);
  if (evidence.profileId != profile_id_) throw FormatError(kForeign);
  co_return evidence;
}

Task<void> PersonalRemoteBindingEvidenceStore::initializeNeverBound() {
  SerialGate::Guard guard = co_await writes_->acquire();
  co_await initializeUnlocked();
}

Task<void> PersonalRemoteBindingEvidenceStore::initializeUnlocked() {
  std::optional<PersonalRemoteBindingEvidence> existing = co_await read();
  if (existing) co_return;
  PersonalRemoteBindingEvidence evidence;
  evidence.profileId = profile_id_;
  evidence.createdAtUtc = clock_.now();
  co_await storage_->write(kPersonalRemoteBindingEvidenceKey, evidence.toJsonString());
}

Task<void> PersonalRemoteBindingEvidenceStore::markHttpTarget() {
  return mark(Marks{.httpTarget = true, .nodeCursorOrRequest = true});
}

Task<void> PersonalRemoteBindingEvidenceStore::markFilesystemTarget() { return mark(Marks{.filesystemTarget = true}); }

Task<void> PersonalRemoteBindingEvidenceStore::markRemotePublicationOrReadback() {
  return mark(Marks{.remotePublicationOrReadback = true});
}

Task<void> PersonalRemoteBindingEvidenceStore::mark(Marks marks) {
  SerialGate::Guard guard = co_await writes_->acquire();
  co_await markUnlocked(marks);
}

Task<void> PersonalRemoteBindingEvidenceStore::markUnlocked(Marks marks) {
  std::optional<PersonalRemoteBindingEvidence> evidence = co_await read();
  if (!evidence) co_return;
  PersonalRemoteBindingEvidence next = *evidence;
  next.httpTargetObserved = evidence->httpTargetObserved || marks.httpTarget;
  next.filesystemTargetObserved = evidence->filesystemTargetObserved || marks.filesystemTarget;
  next.nodeCursorOrRequestObserved = evidence->nodeCursorOrRequestObserved || marks.nodeCursorOrRequest;
  next.remotePublicationOrReadbackObserved =
      evidence->remotePublicationOrReadbackObserved || marks.remotePublicationOrReadback;
  // Every successful backend answer marks; a keyring write that changes
  // nothing is left out.
  if (next.toJsonString() == evidence->toJsonString()) co_return;
  co_await storage_->write(kPersonalRemoteBindingEvidenceKey, next.toJsonString());
}

}  // namespace qv
