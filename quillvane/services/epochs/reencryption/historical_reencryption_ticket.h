// A historical re-encryption ticket as the backend issues it: the earlier
// data keys whose Epochs must move to a target key, whose records they are
// (the user's own, or one workspace's) and the state of the job's lease.
// fromJson accepts only a complete, well-typed ticket of a known owner
// shape; the first broken member decides the FormatError.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time/instant.h"

namespace qv::epochs {

enum class HistoricalReencryptionScope { personal, workspace };

// The wire name: "personal" or "workspace".
std::string_view wireName(HistoricalReencryptionScope scope);
// crypto::FormatError "unknown historical re-encryption scope: <value>".
HistoricalReencryptionScope historicalReencryptionScopeFromWire(std::string_view value);

struct HistoricalReencryptionTicket {
  std::string id;
  HistoricalReencryptionScope scope = HistoricalReencryptionScope::personal;
  std::optional<std::string> userId;
  std::optional<std::string> workspaceId;
  std::vector<std::string> sourceDekIds;  // never empty
  std::string targetDekId;
  std::string status;
  std::int64_t generation = 0;
  std::int64_t currentPrincipalRemaining = 0;
  std::int64_t workspaceRemainingTotal = 0;
  std::optional<std::string> claimClientId;
  std::optional<Instant> leaseExpiresAt;
  std::optional<std::string> blockerCode;

  static HistoricalReencryptionTicket fromJson(const nlohmann::ordered_json& value);

  bool isTerminal() const { return status == "complete" || status == "failed"; }
  bool isPartial() const { return status == "partial" || status == "partially_complete"; }
  // The signed-in user is done; other members or an administrator are not.
  bool isWorkspacePending() const {
    return scope == HistoricalReencryptionScope::workspace && currentPrincipalRemaining == 0 &&
           workspaceRemainingTotal > 0;
  }
  // Whether `clientId` may claim the ticket at `now`.
  bool claimableBy(const std::string& clientId, Instant now) const;

  friend bool operator==(const HistoricalReencryptionTicket&, const HistoricalReencryptionTicket&) = default;
};

// A ticket call that reached the backend and got an answer outside 2xx.
class HistoricalReencryptionTicketApiException : public std::runtime_error {
 public:
  HistoricalReencryptionTicketApiException(int statusCode, std::string message);

  int statusCode() const { return status_code_; }
  const std::string& message() const { return message_; }

 private:
  int status_code_;
  std::string message_;
};

// The user-facing message of a refused call, from its status and body: a
// JSON message when there is one, never an HTML page, a long body cut.
std::string historicalReencryptionFailureMessage(int status, const std::string& body);

// Lower-cased, the text starts like an HTML document or holds its body.
bool looksLikeHtml(std::string_view text);

}  // namespace qv::epochs
