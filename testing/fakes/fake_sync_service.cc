// The stateful sync service of FakeBackend.
#include <nlohmann/json.hpp>

#include "testing/fakes/fake_backend.h"

namespace qv::test {

struct FakeBackend::SyncStore {
  struct Node {
    bool registered = false;
    std::string leaseToken;
    std::int64_t cursor = 0;
  };
  std::map<std::pair<std::string, std::string>, Node> nodes;
  std::vector<SyncUpload> uploads;
  std::int64_t sequence = 0;
  std::int64_t leases = 0;
  ResetRequired resetRequired = ResetRequired::never;
  bool resetRequiredSent = false;
  std::optional<std::string> answerScope;
  std::optional<int> schemaVersion;
  std::optional<nlohmann::json> interval = nlohmann::json(300);
  bool acknowledgeReset = true;
  std::vector<std::string> resetTokens;
};

namespace {

std::string member(const nlohmann::json& body, const char* key) {
  const auto found = body.find(key);
  return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

FakeHttpResponse notRegistered() {
  return FakeHttpResponse::json(409, {{"machine_code", "NODE_NOT_REGISTERED"}, {"detail", "Node must perform handshake"}});
}

}  // namespace

void FakeBackend::enableSyncService() {
  sync_ = std::make_shared<SyncStore>();
  auto store = sync_;
  const auto parsed = [](const FakeHttpRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    return body.is_object() ? body : nlohmann::json::object();
  };
  server_.on("POST", "/sync/handshake/", [this, store, parsed](const FakeHttpRequest& request) {
    const auto body = parsed(request);
    std::lock_guard lock(mutex_);
    const std::string workspace = member(body, "workspace_id");
    auto& node = store->nodes[{workspace, member(body, "node_id")}];
    node.registered = true;
    // The count of resets in the cursor tells the cursors of each start apart.
    nlohmann::json answer{{"cursor", "c" + std::to_string(store->sequence) + "-" + std::to_string(store->resetTokens.size())}};
    if (store->interval) answer["sync_interval_seconds"] = *store->interval;
    answer["workspace_id"] = store->answerScope.value_or(workspace);
    answer["schema_version"] = store->schemaVersion.value_or(6);
    const bool ask = store->resetRequired == ResetRequired::always ||
                     (store->resetRequired == ResetRequired::once && !store->resetRequiredSent);
    if (ask) {
      store->resetRequiredSent = true;
      answer["reset_required"] = true;
    }
    return FakeHttpResponse::json(200, answer);
  });
  server_.on("POST", "/sync/updates/", [this, store, parsed](const FakeHttpRequest& request) {
    const auto body = parsed(request);
    std::lock_guard lock(mutex_);
    const std::string workspace = member(body, "workspace_id");
    const std::string nodeId = member(body, "node_id");
    auto found = store->nodes.find({workspace, nodeId});
    if (found == store->nodes.end() || !found->second.registered) return notRegistered();
    nlohmann::json changes = nlohmann::json::array();
    std::int64_t after = 0;
    const std::string before = member(body, "cursor_before");
    if (before.size() > 1 && before[0] == 's') after = std::stoll(before.substr(1));
    std::int64_t last = after;
    for (const auto& upload : store->uploads) {
      if (upload.workspaceId != workspace || upload.nodeId == nodeId || upload.sequence <= after) continue;
      changes.push_back(upload.changeset);
      last = upload.sequence;
    }
    nlohmann::json answer{{"cursor_after", "s" + std::to_string(last)}, {"workspace_id", workspace},
                          {"schema_version", 6}};
    // One change set per answer: the first pending one.
    if (!changes.empty()) answer["remote_changeset_serialized"] = changes.front();
    return FakeHttpResponse::json(200, answer);
  });
  server_.on("POST", "/sync/uploads/lease/", [this, store, parsed](const FakeHttpRequest& request) {
    const auto body = parsed(request);
    std::lock_guard lock(mutex_);
    auto found = store->nodes.find({member(body, "workspace_id"), member(body, "node_id")});
    if (found == store->nodes.end() || !found->second.registered) return notRegistered();
    found->second.leaseToken = "lease-" + std::to_string(++store->leases);
    return FakeHttpResponse::json(200, {{"lease_token", found->second.leaseToken},
                                        {"workspace_id", member(body, "workspace_id")},
                                        {"node_id", member(body, "node_id")},
                                        {"bytes_allocated", body.value("pending_change_bytes", 0)},
                                        {"expires_in_seconds", 60}});
  });
  server_.on("POST", "/sync/uploads/", [this, store, parsed](const FakeHttpRequest& request) {
    const auto body = parsed(request);
    std::lock_guard lock(mutex_);
    const std::string workspace = member(body, "workspace_id");
    const std::string nodeId = member(body, "node_id");
    auto found = store->nodes.find({workspace, nodeId});
    if (found == store->nodes.end() || !found->second.registered) return notRegistered();
    if (found->second.leaseToken.empty() || member(body, "lease_token") != found->second.leaseToken)
      return FakeHttpResponse::json(409, {{"machine_code", "LEASE_INVALID"}, {"detail", "No live upload lease"}});
    found->second.leaseToken.clear();
    store->uploads.push_back({workspace, nodeId, ++store->sequence, member(body, "changeset_serialized")});
    return FakeHttpResponse::json(200, {{"cursor_after", "s" + std::to_string(store->sequence)},
                                        {"applied_local_changes", 1},
                                        {"workspace_id", workspace},
                                        {"node_id", nodeId},
                                        {"conflicts", nlohmann::json::array()}});
  });
  server_.on("POST", "/sync/reset/", [this, store, parsed](const FakeHttpRequest& request) {
    const auto body = parsed(request);
    std::lock_guard lock(mutex_);
    auto found = store->nodes.find({member(body, "workspace_id"), member(body, "node_id")});
    if (found == store->nodes.end() || !found->second.registered)
      return FakeHttpResponse::json(404, {{"machine_code", "NODE_NOT_FOUND"}, {"detail", "Not found."}});
    if (!store->acknowledgeReset) return FakeHttpResponse::json(200, {{"reset_acknowledged", false}});
    store->nodes.erase(found);
    store->resetTokens.push_back("reset-token-" + std::to_string(store->resetTokens.size() + 1));
    return FakeHttpResponse::json(200, {{"reset_acknowledged", true},
                                        {"reset_token", store->resetTokens.back()},
                                        {"workspace_id", member(body, "workspace_id")},
                                        {"node_id", member(body, "node_id")},
                                        {"schema_version", 6}});
  });
}

void FakeBackend::setSyncResetRequired(ResetRequired mode) {
  std::lock_guard lock(mutex_);
  sync_->resetRequired = mode;
  sync_->resetRequiredSent = false;
}

void FakeBackend::setSyncAnswerScope(std::optional<std::string> workspaceId) {
  std::lock_guard lock(mutex_);
  sync_->answerScope = std::move(workspaceId);
}

void FakeBackend::setSyncSchemaVersion(std::optional<int> version) {
  std::lock_guard lock(mutex_);
  sync_->schemaVersion = version;
}

void FakeBackend::setSyncInterval(std::optional<nlohmann::json> seconds) {
  std::lock_guard lock(mutex_);
  sync_->interval = std::move(seconds);
}

void FakeBackend::setSyncResetAcknowledged(bool acknowledged) {
  std::lock_guard lock(mutex_);
  sync_->acknowledgeReset = acknowledged;
}

std::vector<FakeBackend::SyncUpload> FakeBackend::syncUploads() const {
  std::lock_guard lock(mutex_);
  return sync_->uploads;
}

bool FakeBackend::syncNodeRegistered(const std::string& workspaceId, const std::string& nodeId) const {
  std::lock_guard lock(mutex_);
  const auto found = sync_->nodes.find({workspaceId, nodeId});
  return found != sync_->nodes.end() && found->second.registered;
}

std::vector<std::string> FakeBackend::syncResetTokens() const {
  std::lock_guard lock(mutex_);
  return sync_->resetTokens;
}

std::vector<nlohmann::json> FakeBackend::syncBodies(const std::string& path) const {
  std::vector<nlohmann::json> bodies;
  for (const auto& request : requestsTo("POST", path)) bodies.push_back(nlohmann::json::parse(request.body, nullptr, false));
  return bodies;
}

}  // namespace qv::test
