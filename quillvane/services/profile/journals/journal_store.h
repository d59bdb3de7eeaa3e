// A journal store over one journal value type J. J describes itself and
// converts to and from its document:
//   static const JournalDescription& description();
//   static J fromJson(const Json& document, const JournalBinding& binding);
//   Json toJson() const;
// fromJson validates (validateJournalDocument, then its own fields). A write
// stores the value normalized through its own document: fromJson(toJson()).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "quillvane/services/profile/journals/journal_store_core.h"

namespace qv::journals {

template <class J>
class JournalStore {
 public:
  JournalStore(JournalBinding binding, std::shared_ptr<SecureStorage> storage)
      : core_(J::description(), std::move(binding), std::move(storage)) {}

  Task<std::optional<J>> read() {
    std::optional<Json> document = co_await core_.read();
    if (!document) co_return std::nullopt;
    co_return J::fromJson(*document, core_.binding());
  }

  // Normalizes `journal` (a journal that would not read back is refused
  // before anything is stored), then writes it under the store's rules.
  Task<void> write(J journal) {
    const Json offered = journal.toJson();
    core_.checkOwner(offered);
    const J normalized = J::fromJson(offered, core_.binding());
    co_await core_.write(normalized.toJson());
  }

  Task<void> clear() { return core_.clear(); }

  const JournalBinding& binding() const { return core_.binding(); }
  JournalStoreCore& core() { return core_; }

 private:
  JournalStoreCore core_;
};

}  // namespace qv::journals
