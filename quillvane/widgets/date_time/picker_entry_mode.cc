#include "quillvane/widgets/date_time/picker_entry_mode.h"

#include <exception>
#include <optional>

#include "base/async/detach.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/utils/app_logger.h"

namespace qv {
namespace {

Task<void> writeMode(std::shared_ptr<PreferenceStore> store, std::string key, PickerEntryMode mode) {
  co_await store->setInt(std::move(key), static_cast<int>(mode));
}

}  // namespace

PickerEntryMode readPickerEntryMode(const PreferenceStore* store, const std::string& key) {
  if (store == nullptr) return PickerEntryMode::picker;
  std::optional<std::int64_t> stored = store->getInt(key);
  if (!stored || *stored < 0 || *stored > 3) return PickerEntryMode::picker;
  return static_cast<PickerEntryMode>(*stored);
}

void storePickerEntryMode(std::shared_ptr<PreferenceStore> store, const std::string& key, PickerEntryMode mode) {
  if (!store) return;
  detach(writeMode(std::move(store), key, mode), [key](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      resolveLoggerOrFallback()->trace("[PICKERS] Could not store " + key + ": " + error.what());
    }
  });
}

}  // namespace qv
