// KeyWrapRemoteService: the client of the backend's key endpoints under
// "/portal/". It holds no keys and caches nothing: each call turns one HTTP
// answer into key records or fails. Shared rules of every call:
// - success is a status from 200 to 299; after a success, and before the
//   body is looked at, the remote-binding mark is awaited (its failure fails
//   the call);
// - every answer is checked against the request, and one record that does
//   not fit refuses the whole answer: nothing half-parsed is returned;
// - ids from outside that go into a path are percent-encoded, and an id
//   that could change the path ("/", "..", "?", "#") is refused before any
//   request.
// Loop thread only; hold it in a std::shared_ptr for the session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "quillvane_crypto/records/active_dek_pointer.h"
#include "quillvane_crypto/records/dek_wrap_record.h"
#include "quillvane_crypto/records/enums.h"
#include "quillvane_crypto/records/key_wrap_record.h"
#include "quillvane_crypto/records/wrap_publication_acknowledgement.h"

namespace qv {

class AppLogger;
class QuillvaneApiService;
struct HttpResponse;

// A refused status or an answer that does not fit the request; malformed
// answers are crypto::FormatError, unusable arguments crypto::ArgumentError.
class KeyWrapRemoteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Records that the profile reached the backend (a publication or read-back).
using RemoteBindingMark = std::function<Task<void>()>;

// Query parameters in the order they are written.
using QueryParameters = std::vector<std::pair<std::string, std::string>>;

class KeyWrapRemoteService {
 public:
  using Json = nlohmann::ordered_json;

  KeyWrapRemoteService(std::shared_ptr<QuillvaneApiService> api, std::shared_ptr<AppLogger> log,
                       RemoteBindingMark markRemoteBinding = {});

  // --- UMK and TK wraps
  Task<std::vector<crypto::KeyWrapRecord>> fetchUmkWraps();
  Task<std::optional<std::string>> fetchLatestUmkKid();
  Task<crypto::KeyWrapRecord> fetchUmkWrapByWrapId(std::string wrapId);
  // The record as the server stored it, after an exact check of the answer.
  Task<crypto::KeyWrapRecord> uploadWrap(crypto::KeyWrapRecord record);
  // 404 counts as done; 409 "last_personal_access_method" throws
  // LastPersonalAccessMethodException.
  Task<void> revokeUmkWrap(std::string wrapId);
  Task<std::vector<crypto::KeyWrapRecord>> fetchTkWraps(std::string workspaceId);
  Task<std::optional<std::string>> fetchLatestTkKid(std::string workspaceId);

  // --- Data-key wraps, active pointers and content keys
  Task<std::vector<crypto::DekWrapRecord>> fetchPersonalDekWrapCandidates(std::string dekId);
  Task<std::optional<crypto::DekWrapRecord>> fetchPersonalDekWrap(std::string dekId);
  Task<std::vector<crypto::DekWrapRecord>> fetchPersonalDekWraps();
  Task<std::optional<crypto::ActiveDekPointer>> fetchActivePersonalDekPointer(std::optional<std::string> expectedUserId);
  Task<std::optional<std::string>> fetchActivePersonalDekId(std::optional<std::string> expectedUserId);
  Task<std::vector<crypto::DekWrapRecord>> fetchWorkspaceDekWrapCandidates(std::string workspaceId, std::string dekId);
  Task<std::optional<crypto::DekWrapRecord>> fetchWorkspaceDekWrap(std::string workspaceId, std::string dekId);
  Task<std::vector<crypto::DekWrapRecord>> fetchWorkspaceDekWraps(std::string workspaceId);
  Task<std::optional<crypto::ActiveDekPointer>> fetchActiveWorkspaceDekPointer(std::string workspaceId);
  Task<std::optional<std::string>> fetchActiveWorkspaceDekId(std::string workspaceId);

  static Json personalDekWrapUploadPayload(const crypto::DekWrapRecord& record);
  // True only when the server holds this wrap: accepted now, or refused as a
  // duplicate and the read-back shows the same record.
  Task<bool> uploadPersonalDekWrap(crypto::DekWrapRecord record);
  // A duplicate refusal is `uploaded` when the read-back shows the same
  // record, else `conflictingServerRecord`.
  Task<crypto::WorkspaceDekWrapUploadOutcome> uploadWorkspaceDekWrapWithOutcome(crypto::DekWrapRecord record);
  // True only for `uploaded`.
  Task<bool> uploadWorkspaceDekWrap(crypto::DekWrapRecord record);
  Task<bool> createContentKey(std::string dekId, std::string expectedUserId);

  // --- UMK key pairs and team recovery grants (key_wrap_remote_keypair_operations.cc)
  // True when the server accepted the record; never fails. Quiet: no log line.
  Task<bool> uploadUmkKeypair(Json record, bool quietSensitiveContext = false);
  // By server row id; none for 404. Another status fails, and so does an
  // answer for another row.
  Task<std::optional<Json>> fetchOwnUmkKeypairById(std::string id);
  // The one record of that UMK key id; none when there is none or the
  // server refuses; a FormatError when the answer holds two.
  Task<std::optional<Json>> fetchOwnUmkKeypairForUmk(std::string umkKeyId);
  // Asks the server to accept a "umk_keypair" team-key wrap. Unavailable,
  // with no request, for anything but a complete such wrap; verified only
  // when the server's record is the one asked for.
  Task<crypto::TeamRecoveryGrantReceipt> grantCandidateUmkKeypairWrap(crypto::KeyWrapRecord record);
  // The account's workspace ids, in the server's order; never fails.
  Task<std::vector<std::string>> fetchWorkspaceIds();
  // fetchWorkspaceIds as a function value; the service must outlive it.
  std::function<Task<std::vector<std::string>>()> workspaceIdsFetcher();
  static std::vector<Json> parseUmkKeypairRecords(const Json& body);

  // --- Rules shared with the provisioning service
  static bool keyWrapUploadResponseMatches(const crypto::KeyWrapRecord& response, const crypto::KeyWrapRecord& request);
  static bool workspaceDekWrapsEquivalent(const crypto::DekWrapRecord& a, const crypto::DekWrapRecord& b);
  static std::string normalizeDekCiphertext(const std::string& ciphertext);
  // A wrap as the server sends it; `expectedScope` is "umk" or "tk".
  static crypto::KeyWrapRecord recordFromJson(const Json& value, std::string_view expectedScope,
                                              const std::optional<std::string>& expectedWorkspaceId = std::nullopt);
  // `domain` is "personal" or "workspace".
  static crypto::DekWrapRecord dekWrapFromJson(const Json& value, std::string_view domain);
  // Form-style: a space becomes "+"; an empty list gives "".
  static std::string query(const QueryParameters& parameters);

 private:
  Task<HttpResponse> get(std::string path);
  Task<HttpResponse> post(std::string path, Json body);
  Task<void> markRemoteBinding();
  Task<std::vector<crypto::DekWrapRecord>> fetchDekWraps(std::string path, std::string label, std::string domain,
                                                         std::optional<std::string> workspaceId,
                                                         std::optional<std::string> dekId, bool candidates);
  // Whether the server already holds a wrap equal to `request`.
  Task<bool> serverHoldsSameWrap(crypto::DekWrapRecord request);

  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<AppLogger> log_;
  RemoteBindingMark mark_remote_binding_;
};

// The hyphenated UUID form (version digit 0 to 8, variant 8, 9, a or b),
// letter case ignored; the all-zero and all-f UUIDs pass too.
bool isValidWrapUuid(std::string_view text);

// One path segment: every character but letters, digits and - _ . ! ~ * ' ( )
// percent-encoded. ArgumentError for an empty segment or one holding "/",
// "..", "?" or "#".
std::string encodePathSegment(std::string_view segment);

}  // namespace qv
