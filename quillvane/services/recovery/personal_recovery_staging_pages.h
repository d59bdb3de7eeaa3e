// The bodies of the staging pages that carry a resolved history to the
// server: at most 50 records and 2,097,152 bytes of JSON text a page. A page
// over the byte bound is cut in two and every body is built again, since the
// page count enters each of them. Pure; callers run it off the loop.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"
#include "quillvane/services/recovery/recovery_documents.h"

namespace qv::recovery {

inline constexpr std::size_t kStagingPageRecordLimit = 50;
inline constexpr std::size_t kStagingPageByteLimit = 2'097'152;

class PersonalRecoveryStagingPageBuildException : public std::runtime_error {
 public:
  PersonalRecoveryStagingPageBuildException()
      : std::runtime_error("A recovery record is too large for bounded staging.") {}
  const std::string& code() const { return code_; }

 private:
  std::string code_ = "staged_artifact_too_large";
};

// One body per page, in page-index order, members in wire order.
std::vector<Json> buildPersonalRecoveryStagingPageBodies(const std::string& canonicalPrincipalId,
                                                         const Json& expectedHistoryCheckpoint,
                                                         const std::string& holdGeneration,
                                                         const std::string& operationId,
                                                         const PersonalResolvedHistoryStoredArtifact& stored);

}  // namespace qv::recovery
