// The stateful sync service of FakeBackend. Uploaded payloads are decoded
// here as the service does (base64, gzip, JSON container of version 6) with
// zlib and OpenSSL directly, not with the client's codec, so a payload the
// client encodes wrongly fails here instead of round-tripping.
#include <openssl/evp.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>
#include <tuple>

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
  std::vector<SyncStoredRow> rows;
  // (workspace, table, hlc) of every stored row: a row sent again is kept once.
  std::set<std::tuple<std::string, std::string, std::string>> rowKeys;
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

std::string base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) throw std::runtime_error("base64 length");
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("base64 alphabet");
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string base64Encode(const std::string& bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

// Runs `step` (inflate or deflate) until the stream ends; throws for a
// stream that breaks off or is malformed.
template <class Step>
std::string drain(z_stream& stream, const std::string& input, Step step) {
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  std::string out;
  char buffer[64 * 1024];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = step(&stream);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  if (status != Z_STREAM_END) throw std::runtime_error("gzip");
  return out;
}

std::string gunzip(const std::string& bytes) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  try {
    std::string out = drain(stream, bytes, [](z_streamp s) { return inflate(s, Z_NO_FLUSH); });
    inflateEnd(&stream);
    return out;
  } catch (...) {
    inflateEnd(&stream);
    throw;
  }
}

std::string gzip(const std::string& bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out = drain(stream, bytes, [](z_streamp s) { return deflate(s, Z_FINISH); });
  deflateEnd(&stream);
  return out;
}

// The changeset object of a payload; throws for anything the service refuses.
nlohmann::ordered_json decodePayload(const std::string& text) {
  auto document = nlohmann::ordered_json::parse(gunzip(base64Decode(text)));
  if (!document.is_object() || !document.contains("meta") || !document["meta"].is_object() ||
      document["meta"].value("version", -1) != 6)
    throw std::runtime_error("container version");
  const auto& changeset = document["changeset"];
  if (!changeset.is_object()) throw std::runtime_error("changeset");
  for (const auto& [table, rows] : changeset.items())
    if (!rows.is_array()) throw std::runtime_error("rows of " + table);
  return changeset;
}

std::string encodePayload(const nlohmann::ordered_json& changeset) {
  nlohmann::ordered_json document{{"meta", {{"version", 6}}}, {"changeset", changeset}};
  return base64Encode(gzip(document.dump()));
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
    std::int64_t after = 0;
    const std::string before = member(body, "cursor_before");
    if (before.size() > 1 && before[0] == 's') after = std::stoll(before.substr(1));
    nlohmann::ordered_json changes = nlohmann::ordered_json::object();
    for (const auto& row : store->rows) {
      if (row.workspaceId != workspace || row.nodeId == nodeId || row.sequence <= after) continue;
      changes[row.table].push_back(row.row);
    }
    nlohmann::json answer{{"cursor_after", "s" + std::to_string(store->sequence)}, {"workspace_id", workspace},
                          {"schema_version", 6}};
    if (!changes.empty()) answer["remote_changeset_serialized"] = encodePayload(changes);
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
    const std::string payload = member(body, "changeset_serialized");
    nlohmann::ordered_json changeset;
    try {
      changeset = decodePayload(payload);
    } catch (const std::exception& e) {
      return FakeHttpResponse::json(422, {{"machine_code", "INVALID_SCOPE_ROWS"}, {"detail", e.what()}});
    }
    found->second.leaseToken.clear();
    const std::int64_t sequence = ++store->sequence;
    store->uploads.push_back({workspace, nodeId, sequence, payload});
    std::int64_t applied = 0;
    for (const auto& [table, rows] : changeset.items()) {
      for (const auto& row : rows) {
        const std::string hlc = row.contains("hlc") && row["hlc"].is_string() ? row["hlc"].get<std::string>() : "";
        if (!store->rowKeys.insert({workspace, table, hlc}).second) continue;
        store->rows.push_back({workspace, nodeId, sequence, table, row});
        ++applied;
      }
    }
    return FakeHttpResponse::json(200, {{"cursor_after", "s" + std::to_string(store->sequence)},
                                        {"applied_local_changes", applied},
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

std::vector<FakeBackend::SyncStoredRow> FakeBackend::syncStoredRows() const {
  std::lock_guard lock(mutex_);
  return sync_->rows;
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
