#include "quillvane/integrations/multica/multica_configuration.h"

#include "quillvane/integrations/multica/multica_client.h"

namespace qv::multica {
namespace {

template <class Enum, std::size_t N>
Enum byName(const nlohmann::json& object, const char* member, const std::pair<Enum, const char*> (&names)[N]) {
  auto found = object.find(member);
  if (found != object.end() && found->is_string()) {
    for (const auto& [value, name] : names) {
      if (found->get<std::string>() == name) return value;
    }
  }
  return names[0].first;
}

constexpr std::pair<MulticaAssignmentFilter, const char*> kAssignmentNames[] = {
    {MulticaAssignmentFilter::all, "all"}, {MulticaAssignmentFilter::assignedToMe, "assignedToMe"}};
constexpr std::pair<MulticaStatusFilter, const char*> kStatusNames[] = {
    {MulticaStatusFilter::all, "all"}, {MulticaStatusFilter::inProgress, "inProgress"}, {MulticaStatusFilter::selected, "selected"}};

}  // namespace

std::string nameOf(MulticaAssignmentFilter filter) { return filter == MulticaAssignmentFilter::all ? "all" : "assignedToMe"; }

std::string nameOf(MulticaStatusFilter filter) {
  for (const auto& [value, name] : kStatusNames) {
    if (value == filter) return name;
  }
  return "all";
}

std::string toString(MulticaAssignmentFilter filter) { return "MulticaAssignmentFilter." + nameOf(filter); }
std::string toString(MulticaStatusFilter filter) { return "MulticaStatusFilter." + nameOf(filter); }

MulticaWorkspaceConfiguration MulticaWorkspaceConfiguration::copyWith(const Changes& changes) const {
  MulticaWorkspaceConfiguration copy = *this;
  if (changes.enabled) copy.enabled = *changes.enabled;
  if (changes.assignmentFilter) copy.assignmentFilter = *changes.assignmentFilter;
  if (changes.statusFilter) copy.statusFilter = *changes.statusFilter;
  if (changes.selectedStatusKeys) copy.selectedStatusKeys = *changes.selectedStatusKeys;
  return copy;
}

nlohmann::ordered_json MulticaWorkspaceConfiguration::toJson() const {
  nlohmann::ordered_json statuses_json = nlohmann::ordered_json::array();
  for (const MulticaIssueStatus& status : statuses) {
    statuses_json.push_back({{"key", status.key}, {"name", status.name}, {"category", status.category}});
  }
  nlohmann::ordered_json json;
  json["id"] = id;
  json["slug"] = slug;
  json["name"] = name;
  json["enabled"] = enabled;
  json["assignment_filter"] = nameOf(assignmentFilter);
  json["status_filter"] = nameOf(statusFilter);
  json["selected_status_keys"] = selectedStatusKeys;
  json["statuses"] = std::move(statuses_json);
  return json;
}

std::optional<MulticaWorkspaceConfiguration> MulticaWorkspaceConfiguration::fromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* member : {"id", "slug", "name"}) {
    if (!value.contains(member) || !value[member].is_string()) return std::nullopt;
  }
  MulticaWorkspaceConfiguration workspace;
  workspace.id = value["id"].get<std::string>();
  workspace.slug = value["slug"].get<std::string>();
  workspace.name = value["name"].get<std::string>();
  workspace.assignmentFilter = byName(value, "assignment_filter", kAssignmentNames);
  workspace.statusFilter = byName(value, "status_filter", kStatusNames);
  if (auto keys = value.find("selected_status_keys"); keys != value.end() && keys->is_array()) {
    for (const nlohmann::json& key : *keys) {
      if (key.is_string()) workspace.selectedStatusKeys.push_back(key.get<std::string>());
    }
  }
  if (auto statuses = value.find("statuses"); statuses != value.end() && statuses->is_array()) {
    for (const nlohmann::json& status : *statuses) {
      if (!status.is_object()) continue;
      auto text = [&](const char* member) { return status.contains(member) && status[member].is_string(); };
      if (text("key") && text("name") && text("category")) {
        workspace.statuses.push_back({status["key"].get<std::string>(), status["name"].get<std::string>(),
                                      status["category"].get<std::string>()});
      }
    }
  }
  if (auto enabled = value.find("enabled"); enabled != value.end() && enabled->is_boolean()) workspace.enabled = enabled->get<bool>();
  if (workspace.statusFilter == MulticaStatusFilter::selected && workspace.selectedStatusKeys.empty()) {
    workspace.statusFilter = MulticaStatusFilter::all;
  }
  return workspace;
}

std::vector<MulticaWorkspaceConfiguration> MulticaConfiguration::effectiveWorkspaces() const {
  if (!workspaces.empty()) return workspaces;
  const std::string legacy = legacyWorkspaceId ? trimText(*legacyWorkspaceId) : std::string();
  if (legacy.empty()) return {};
  MulticaWorkspaceConfiguration workspace;
  workspace.id = legacy;
  workspace.slug = looksLikeUuid(legacy) ? "" : legacy;
  workspace.name = legacy;
  return {workspace};
}

std::string MulticaConfiguration::workspaceId() const {
  const auto effective = effectiveWorkspaces();
  return effective.empty() ? std::string() : effective.front().requestIdentity();
}

MulticaConfiguration MulticaConfiguration::copyWith(std::vector<MulticaWorkspaceConfiguration> replaced) const {
  return MulticaConfiguration{serverUrl, std::move(replaced), currentUserId, std::nullopt};
}

nlohmann::ordered_json MulticaConfiguration::toJson() const {
  nlohmann::ordered_json workspaces_json = nlohmann::ordered_json::array();
  for (const MulticaWorkspaceConfiguration& workspace : effectiveWorkspaces()) workspaces_json.push_back(workspace.toJson());
  nlohmann::ordered_json json;
  json["version"] = 2;
  json["server_url"] = serverUrl;
  json["current_user_id"] = currentUserId ? nlohmann::ordered_json(*currentUserId) : nlohmann::ordered_json(nullptr);
  json["workspaces"] = std::move(workspaces_json);
  return json;
}

bool MulticaConfiguration::looksLikeUuid(const std::string& text) { return multica::looksLikeUuid(text); }

}  // namespace qv::multica
