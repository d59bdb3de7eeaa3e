// LocalIdentityOwnershipEvidence: the local alias ids the signed-in
// principal may own in one entry database: the live system users and the
// owners of private Epochs outside any workspace. Each list holds distinct
// valid alias ids in ascending UTF-16 code unit order; a list that cannot be
// made so is refused, never trimmed into shape.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::recovery {

inline constexpr char kLocalIdentityEvidenceMalformed[] = "Local identity evidence is malformed.";

// 1 to 255 UTF-16 code units, each of 33 to 126 (so no blank anywhere).
bool isValidAliasId(std::string_view id);

class LocalIdentityOwnershipEvidence {
 public:
  // Deduplicates and sorts both lists; crypto::FormatError
  // "Local identity evidence is malformed." when any id is not valid.
  static LocalIdentityOwnershipEvidence fromAliasIds(std::vector<std::string> systemAliasIds,
                                                     std::vector<std::string> historyAliasIds);

  const std::vector<std::string>& systemAliasIds() const { return system_; }
  const std::vector<std::string>& historyAliasIds() const { return history_; }
  // The sorted distinct union of both lists.
  std::vector<std::string> nominatedAliasIds() const;

  bool operator==(const LocalIdentityOwnershipEvidence&) const = default;

 private:
  LocalIdentityOwnershipEvidence() = default;

  std::vector<std::string> system_;
  std::vector<std::string> history_;
};

}  // namespace qv::recovery
