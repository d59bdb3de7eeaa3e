// JiraConfigStore: one JSON file per Jira site, "<site id>.json" in its base
// directory (the profile's "jira" folder). A write goes to a transient
// "<file>.<microseconds>.tmp" first and is renamed over the file, so a reader
// never sees half a file; when the rename fails the transient file is copied
// over and removed. Only ids of [A-Za-z0-9-]+ name a file: other ids are
// refused with std::invalid_argument, and other files are not listed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/config/app_config.h"
#include "quillvane/integrations/atlassian/jira_config_models.h"

namespace qv::jira {

class JiraConfigStore {
 public:
  // `baseDir`, else the folder "jira" under the configuration's appLocalDir.
  explicit JiraConfigStore(const AppConfig* appConfig = nullptr, std::optional<std::filesystem::path> baseDir = std::nullopt);

  const std::filesystem::path& baseDir() const { return base_dir_; }

  Task<std::vector<std::string>> listSites();
  // None when the site has no file; throws when the file is not a site file.
  Task<std::optional<JiraSiteFileData>> readSite(std::string siteId);
  Task<void> writeSite(JiraSiteFileData data);
  Task<void> deleteSite(std::string siteId);

 private:
  void ensureBaseDir() const;
  std::filesystem::path siteFilePath(const std::string& siteId) const;

  std::filesystem::path base_dir_;
};

}  // namespace qv::jira
