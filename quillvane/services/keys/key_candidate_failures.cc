#include "quillvane/services/keys/key_candidate_failures.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "quillvane/utils/unhandled_error.h"

namespace qv::keys {
namespace {

using Field = std::function<std::optional<std::string>(const KeyUnwrapFailure&)>;

std::vector<std::string> distinct(const std::vector<KeyUnwrapFailure>& failures, const Field& field) {
  std::vector<std::string> values;
  for (const KeyUnwrapFailure& failure : failures) {
    const std::optional<std::string> value = field(failure);
    if (value && std::find(values.begin(), values.end(), *value) == values.end()) values.push_back(*value);
  }
  return values;
}

// At most `limit` values joined by ",", then ",..." when there were more.
std::string joined(const std::vector<std::string>& values, std::size_t limit = static_cast<std::size_t>(-1)) {
  std::string text;
  for (std::size_t i = 0; i < values.size() && i < limit; ++i) {
    if (i > 0) text += ",";
    text += values[i];
  }
  if (values.size() > limit) text += ",...";
  return text;
}

std::optional<std::string> wrapTypeOf(const KeyUnwrapFailure& failure) { return failure.record.wrapType; }
std::optional<std::string> keyIdOf(const KeyUnwrapFailure& failure) { return failure.record.keyId; }
std::optional<std::string> codeOf(const KeyUnwrapFailure& failure) { return failure.code; }

}  // namespace

std::string distinctWrapTypes(const std::vector<KeyUnwrapFailure>& failures) {
  return joined(distinct(failures, wrapTypeOf));
}

std::string summarizeUmkCandidateFailures(const std::vector<KeyUnwrapFailure>& failures) {
  return "count=" + std::to_string(failures.size()) + " wrap_types=" + distinctWrapTypes(failures) +
         " key_ids=" + joined(distinct(failures, keyIdOf), 3) + " reasons=" + joined(distinct(failures, codeOf));
}

std::string summarizeTkCandidateFailures(const std::string& workspaceId,
                                         const std::vector<KeyUnwrapFailure>& failures) {
  std::string summary =
      "workspace_id=" + workspaceId + " count=" + std::to_string(failures.size()) +
      " tk_key_ids=" + joined(distinct(failures, keyIdOf)) + " wrap_ids=" +
      joined(
          distinct(failures, [](const KeyUnwrapFailure& f) -> std::optional<std::string> { return f.record.wrapId; }),
          3);
  const std::vector<std::string> recipients =
      distinct(failures, [](const KeyUnwrapFailure& f) -> std::optional<std::string> {
        if (!f.recipientUmkKeyId || f.recipientUmkKeyId->empty()) return std::nullopt;
        return f.recipientUmkKeyId;
      });
  if (!recipients.empty()) summary += " recipient_umk_key_ids=" + joined(recipients);
  summary += " reasons=" + joined(distinct(failures, codeOf));
  const auto withError =
      std::find_if(failures.begin(), failures.end(), [](const KeyUnwrapFailure& f) { return f.error != nullptr; });
  if (withError != failures.end()) summary += " first_error=" + describeError(withError->error);
  return summary;
}

}  // namespace qv::keys
