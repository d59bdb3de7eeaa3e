#include "quillvane/services/epochs/reencryption/historical_reencryption_ticket.h"

#include <utility>

#include "base/text/unicode_case.h"
#include "base/text/utf8.h"
#include "base/time/iso8601.h"
#include "quillvane_crypto/errors.h"

namespace qv::epochs {

namespace {

using Json = nlohmann::ordered_json;
using crypto::FormatError;

const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string requiredText(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    throw FormatError(std::string(key) + " must be a non-empty string");
  }
  return value->get<std::string>();
}

// Absent, null and the empty string are all "no value".
std::optional<std::string> optionalText(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw FormatError(std::string(key) + " must be a string");
  std::string text = value->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

bool isInteger(const Json& value) {
  return value.is_number_integer() &&
         (!value.is_number_unsigned() || value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX));
}

// 0 when absent or null.
std::int64_t integerOrZero(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return 0;
  if (!isInteger(*value)) throw FormatError(std::string(key) + " must be an integer");
  return value->get<std::int64_t>();
}

std::optional<Instant> optionalInstant(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  const std::string message = std::string(key) + " must be an ISO-8601 string";
  if (!value->is_string() || value->get_ref<const std::string&>().empty()) throw FormatError(message);
  try {
    return parseIso8601(value->get<std::string>());
  } catch (const InvalidTimestampError&) {
    throw FormatError(message);
  }
}

std::vector<std::string> sourceDekIdsOf(const Json& object) {
  const Json* value = member(object, "source_dek_ids");
  const char* message = "source_dek_ids must be a non-empty string list";
  if (value == nullptr || !value->is_array() || value->empty()) throw FormatError(message);
  std::vector<std::string> ids;
  for (const Json& element : *value) {
    if (!element.is_string() || element.get_ref<const std::string&>().empty()) throw FormatError(message);
    ids.push_back(element.get<std::string>());
  }
  return ids;
}

void checkOwnerShape(const HistoricalReencryptionTicket& ticket) {
  if (ticket.scope == HistoricalReencryptionScope::personal) {
    if (!ticket.userId || ticket.workspaceId) throw FormatError("personal ticket owner shape is malformed");
  } else if (!ticket.workspaceId || ticket.userId) {
    throw FormatError("workspace ticket owner shape is malformed");
  }
}

// The message a decoded error body carries, or none.
std::optional<std::string> payloadMessage(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string joined;
    bool any = false;
    for (const Json& element : value) {
      std::optional<std::string> part = payloadMessage(element);
      if (!part) continue;
      if (any) joined += ' ';
      joined += *part;
      any = true;
    }
    if (!any) return std::nullopt;
    return joined;
  }
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"detail", "message", "error"}) {
    const Json* preferred = member(value, key);
    if (preferred == nullptr) continue;
    std::optional<std::string> text = payloadMessage(*preferred);
    if (text && !text->empty()) return text;
  }
  std::string joined;
  for (const auto& item : value.items()) {
    std::optional<std::string> text = payloadMessage(item.value());
    if (!text || text->empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += *text;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::string trimmed(const std::string& text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// The first `units` UTF-16 code units of the text, whole characters only;
// none when the text is not longer.
std::optional<std::string> cutToUtf16Units(const std::string& text, std::size_t units) {
  std::size_t counted = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) length = 1;
    const std::size_t width = length == 4 ? 2 : 1;
    if (counted + width > units) return text.substr(0, at);
    counted += width;
    at += length;
  }
  return std::nullopt;
}

}  // namespace

std::string_view wireName(HistoricalReencryptionScope scope) {
  return scope == HistoricalReencryptionScope::personal ? "personal" : "workspace";
}

HistoricalReencryptionScope historicalReencryptionScopeFromWire(std::string_view value) {
  if (value == "personal") return HistoricalReencryptionScope::personal;
  if (value == "workspace") return HistoricalReencryptionScope::workspace;
  throw FormatError("unknown historical re-encryption scope: " + std::string(value));
}

HistoricalReencryptionTicket HistoricalReencryptionTicket::fromJson(const Json& value) {
  if (!value.is_object()) throw FormatError("ticket payload must be an object");
  HistoricalReencryptionTicket ticket;
  ticket.sourceDekIds = sourceDekIdsOf(value);
  ticket.scope = historicalReencryptionScopeFromWire(requiredText(value, "scope"));
  ticket.userId = optionalText(value, "user_id");
  ticket.workspaceId = optionalText(value, "workspace_id");
  checkOwnerShape(ticket);
  ticket.id = requiredText(value, "id");
  ticket.targetDekId = requiredText(value, "target_dek_id");
  ticket.status = requiredText(value, "status");
  const Json* generation = member(value, "generation");
  if (generation == nullptr || !isInteger(*generation)) throw FormatError("generation must be an integer");
  ticket.generation = generation->get<std::int64_t>();
  integerOrZero(value, "progress_processed");
  integerOrZero(value, "remaining_source_epoch_count");
  ticket.currentPrincipalRemaining = integerOrZero(value, "current_principal_remaining");
  ticket.workspaceRemainingTotal = integerOrZero(value, "workspace_remaining_total");
  integerOrZero(value, "admin_migratable_remaining");
  const Json* cleanup = member(value, "cleanup_eligible");
  if (cleanup == nullptr || !cleanup->is_boolean()) throw FormatError("cleanup_eligible must be a boolean");
  ticket.claimClientId = optionalText(value, "claim_client_id");
  ticket.leaseExpiresAt = optionalInstant(value, "lease_expires_at");
  ticket.blockerCode = optionalText(value, "blocker_code");
  return ticket;
}

bool HistoricalReencryptionTicket::claimableBy(const std::string& clientId, Instant now) const {
  if (isTerminal() || isWorkspacePending()) return false;
  const bool leaseActive = leaseExpiresAt && *leaseExpiresAt > now;
  if (isPartial() && leaseActive) return false;
  if (claimClientId && *claimClientId != clientId) return !leaseActive;
  return true;
}

HistoricalReencryptionTicketApiException::HistoricalReencryptionTicketApiException(int statusCode,
                                                                                   std::string message)
    : std::runtime_error("HistoricalReencryptionTicketApiException: " + std::to_string(statusCode) + " - " +
                         message),
      status_code_(statusCode),
      message_(std::move(message)) {}

bool looksLikeHtml(std::string_view text) {
  const std::string lower = toLowerUnicode(text);
  return lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0 ||
         lower.find("<body") != std::string::npos || lower.find("</html>") != std::string::npos;
}

std::string historicalReencryptionFailureMessage(int status, const std::string& body) {
  const std::string text = trimmed(body);
  if (text.empty()) return "Portal returned HTTP " + std::to_string(status);
  const Json decoded = Json::parse(text, nullptr, false);
  if (!decoded.is_discarded()) {
    std::optional<std::string> message = payloadMessage(decoded);
    if (message && !message->empty()) return *message;
  }
  if (looksLikeHtml(text)) {
    if (status == 404) return "Historical re-encryption portal endpoint is unavailable (HTTP 404)";
    return "Portal returned an HTML error page (HTTP " + std::to_string(status) + ")";
  }
  if (std::optional<std::string> cut = cutToUtf16Units(text, 240)) return *cut + "...";
  return text;
}

}  // namespace qv::epochs
