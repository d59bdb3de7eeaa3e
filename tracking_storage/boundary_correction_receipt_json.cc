// A boundary change's receipt as JSON, for tools that hand a receipt from
// one run to the next.
#include "base/time/iso8601.h"
#include "tracking_pipeline/projection/projection_json.h"
#include "tracking_storage/correction_store.h"

namespace qv::tracking {
namespace {

Json correctionToJson(const CorrectionRecord& record) {
  return Json{{"correctionId", record.correctionId},
              {"createdAt", formatIso8601Utc(record.createdAt, 6)},
              {"target", record.target.toJson()},
              {"workObject", record.workObject},
              {"type", std::string(enumName(record.type))},
              {"status", std::string(enumName(record.status))},
              {"provenance", std::string(enumName(record.provenance))}};
}

Json recordsToJson(const BoundaryCorrectionReceipt::Records& records) {
  Json json = Json::object();
  for (const auto& [id, record] : records) json[id] = record ? correctionToJson(*record) : Json(nullptr);
  return json;
}

BoundaryCorrectionReceipt::Records recordsFromJson(const Json& receipt, std::string_view key) {
  const Json* member = presentMember(receipt, key);
  if (member == nullptr || !member->is_object()) throw FormatError("A correction receipt needs \"" + std::string(key) + "\".");
  BoundaryCorrectionReceipt::Records records;
  for (auto it = member->begin(); it != member->end(); ++it) {
    std::optional<CorrectionRecord> record;
    if (!it.value().is_null()) record = correctionRecordFromJson(it.value());
    if (record && record->correctionId != it.key()) throw FormatError("A correction receipt names a record wrongly.");
    records.emplace(it.key(), std::move(record));
  }
  return records;
}

}  // namespace

Json boundaryCorrectionReceiptToJson(const BoundaryCorrectionReceipt& receipt) {
  return Json{{"keys", receipt.keys()}, {"before", recordsToJson(receipt.before())}, {"after", recordsToJson(receipt.after())}};
}

BoundaryCorrectionReceipt boundaryCorrectionReceiptFromJson(const Json& json) {
  requireObject(json, "correction receipt");
  const Json* keys = presentMember(json, "keys");
  if (keys == nullptr || !keys->is_array()) throw FormatError("A correction receipt needs \"keys\".");
  std::vector<std::string> ids;
  for (const Json& key : *keys) {
    if (!key.is_string()) throw FormatError("A correction receipt's keys are texts.");
    ids.push_back(key.get<std::string>());
  }
  BoundaryCorrectionReceipt::Records before = recordsFromJson(json, "before");
  BoundaryCorrectionReceipt::Records after = recordsFromJson(json, "after");
  for (const std::string& id : ids) {
    if (!before.contains(id) || !after.contains(id)) throw FormatError("A correction receipt's key has no record.");
  }
  if (before.size() != ids.size() || after.size() != ids.size()) {
    throw FormatError("A correction receipt holds records it does not name.");
  }
  return BoundaryCorrectionReceipt(std::move(ids), std::move(before), std::move(after));
}

}  // namespace qv::tracking
