// The backend's historical re-encryption ticket endpoints: list, claim under
// a lease, renew it, report progress or a blocker, complete. The client is
// stateless; every failure reaches the caller:
// - an answer outside 2xx: HistoricalReencryptionTicketApiException with a
//   message fit to show;
// - a malformed answer: crypto::FormatError, and one bad ticket fails a list;
// - a ticket id that could change the request path ("/", "..", "?", "#"):
//   crypto::ArgumentError before any request; other ids are percent-encoded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_ticket.h"

namespace qv {
class QuillvaneApiService;
}

namespace qv::epochs {

inline constexpr char kHistoricalReencryptionClientLabel[] = "Quillvane Desktop";
inline constexpr int kHistoricalReencryptionLeaseSeconds = 300;

class HistoricalReencryptionTicketPortal {
 public:
  virtual ~HistoricalReencryptionTicketPortal() = default;

  virtual Task<std::vector<HistoricalReencryptionTicket>> listTickets(
      HistoricalReencryptionScope scope, std::optional<std::string> workspaceId = std::nullopt) = 0;
  virtual Task<HistoricalReencryptionTicket> claimTicket(std::string ticketId, std::string clientId) = 0;
  virtual Task<HistoricalReencryptionTicket> heartbeat(std::string ticketId, std::string clientId,
                                                       std::int64_t generation) = 0;
  virtual Task<HistoricalReencryptionTicket> progress(std::string ticketId, std::string clientId,
                                                      std::int64_t generation, std::string message,
                                                      std::int64_t processed, std::int64_t total) = 0;
  virtual Task<HistoricalReencryptionTicket> blocker(std::string ticketId, std::string blockerCode,
                                                     std::string blockerMessage, std::string clientId,
                                                     std::int64_t generation) = 0;
  virtual Task<HistoricalReencryptionTicket> complete(std::string ticketId, std::string clientId,
                                                      std::int64_t generation) = 0;
};

class HistoricalReencryptionTicketClient final : public HistoricalReencryptionTicketPortal {
 public:
  explicit HistoricalReencryptionTicketClient(std::shared_ptr<QuillvaneApiService> api);

  Task<std::vector<HistoricalReencryptionTicket>> listTickets(
      HistoricalReencryptionScope scope, std::optional<std::string> workspaceId = std::nullopt) override;
  Task<HistoricalReencryptionTicket> claimTicket(std::string ticketId, std::string clientId) override;
  Task<HistoricalReencryptionTicket> heartbeat(std::string ticketId, std::string clientId,
                                               std::int64_t generation) override;
  Task<HistoricalReencryptionTicket> progress(std::string ticketId, std::string clientId, std::int64_t generation,
                                              std::string message, std::int64_t processed,
                                              std::int64_t total) override;
  Task<HistoricalReencryptionTicket> blocker(std::string ticketId, std::string blockerCode,
                                             std::string blockerMessage, std::string clientId,
                                             std::int64_t generation) override;
  Task<HistoricalReencryptionTicket> complete(std::string ticketId, std::string clientId,
                                              std::int64_t generation) override;

 private:
  // POST to "<base><id>/<action>/"; the path is built before anything is sent.
  Task<HistoricalReencryptionTicket> post(const std::string& ticketId, const char* action,
                                          nlohmann::ordered_json body);

  std::shared_ptr<QuillvaneApiService> api_;
};

}  // namespace qv::epochs
