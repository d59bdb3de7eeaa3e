#include "quillvane/services/epochs/reencryption/historical_reencryption_ticket_client.h"

#include <utility>

#include "base/http/http_message.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane_crypto/errors.h"

namespace qv::epochs {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kTicketsPath[] = "/portal/historical-reencryption-tickets/";

Json answerOf(const HttpResponse& response) {
  if (response.status < 200 || response.status > 299) {
    throw HistoricalReencryptionTicketApiException(
        response.status, historicalReencryptionFailureMessage(response.status, response.body));
  }
  try {
    return Json::parse(response.body);
  } catch (const Json::parse_error& error) {
    throw crypto::FormatError(std::string("ticket response is not JSON: ") + error.what());
  }
}

}  // namespace

HistoricalReencryptionTicketClient::HistoricalReencryptionTicketClient(std::shared_ptr<QuillvaneApiService> api)
    : api_(std::move(api)) {}

Task<std::vector<HistoricalReencryptionTicket>> HistoricalReencryptionTicketClient::listTickets(
    HistoricalReencryptionScope scope, std::optional<std::string> workspaceId) {
  QueryParameters parameters{{"scope", std::string(wireName(scope))}};
  if (workspaceId) parameters.emplace_back("workspace_id", *workspaceId);
  const std::string path = std::string(kTicketsPath) + "?" + KeyWrapRemoteService::query(parameters);
  const HttpResponse response = co_await api_->authenticatedPortalGet(path);
  const Json answer = answerOf(response);
  const auto results = answer.is_object() ? answer.find("results") : answer.end();
  if (!answer.is_object() || results == answer.end() || !results->is_array()) {
    throw crypto::FormatError("ticket list response is malformed");
  }
  std::vector<HistoricalReencryptionTicket> tickets;
  for (const Json& element : *results) tickets.push_back(HistoricalReencryptionTicket::fromJson(element));
  co_return tickets;
}

Task<HistoricalReencryptionTicket> HistoricalReencryptionTicketClient::post(const std::string& ticketId,
                                                                            const char* action, Json body) {
  // Refuses an id that would leave the ticket's own path before any request.
  const std::string path = std::string(kTicketsPath) + encodePathSegment(ticketId) + "/" + action + "/";
  const HttpResponse response = co_await api_->authenticatedPortalPost(path, std::move(body));
  co_return HistoricalReencryptionTicket::fromJson(answerOf(response));
}

Task<HistoricalReencryptionTicket> HistoricalReencryptionTicketClient::claimTicket(std::string ticketId,
                                                                                   std::string clientId) {
  Json body{{"client_id", std::move(clientId)},
            {"client_label", kHistoricalReencryptionClientLabel},
            {"lease_seconds", kHistoricalReencryptionLeaseSeconds}};
  co_return co_await post(ticketId, "claim", std::move(body));
}

Task<HistoricalReencryptionTicket> HistoricalReencryptionTicketClient::heartbeat(std::string ticketId,
                                                                                 std::string clientId,
                                                                                 std::int64_t generation) {
  Json body{{"client_id", std::move(clientId)},
            {"generation", generation},
            {"lease_seconds", kHistoricalReencryptionLeaseSeconds}};
  co_return co_await post(ticketId, "heartbeat", std::move(body));
}

Task<HistoricalReencryptionTicket> HistoricalReencryptionTicketClient::progress(std::string ticketId,
                                                                                std::string clientId,
                                                                                std::int64_t generation,
                                                                                std::string message,
                                                                                std::int64_t processed,
                                                                                std::int64_t total) {
  Json body{{"client_id", std::move(clientId)},
            {"generation", generation},
            {"processed", processed},
            {"total", total},
            {"message", std::move(message)}};
  co_return co_await post(ticketId, "progress", std::move(body));
}

Task<HistoricalReencryptionTicket> HistoricalReencryptionTicketClient::blocker(std::string ticketId,
                                                                               std::string blockerCode,
                                                                               std::string blockerMessage,
                                                                               std::string clientId,
                                                                               std::int64_t generation) {
  Json body{{"client_id", std::move(clientId)},
            {"generation", generation},
            {"blocker_code", std::move(blockerCode)},
            {"blocker_message", std::move(blockerMessage)}};
  co_return co_await post(ticketId, "blocker", std::move(body));
}

Task<HistoricalReencryptionTicket> HistoricalReencryptionTicketClient::complete(std::string ticketId,
                                                                                std::string clientId,
                                                                                std::int64_t generation) {
  Json body{{"client_id", std::move(clientId)}, {"generation", generation}, {"done", true}};
  co_return co_await post(ticketId, "complete", std::move(body));
}

}  // namespace qv::epochs
