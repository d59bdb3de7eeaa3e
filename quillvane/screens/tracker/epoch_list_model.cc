#include "quillvane/screens/tracker/epoch_list_model.h"

#include <cstdio>

#include "quillvane/utils/time_utils.h"

namespace qv {

std::string epochDayKey(const std::vector<schema::EpochEntity>& day) {
  if (day.empty()) return "";
  const LocalDateTime local = DateTime::local(day.front().start).fields();
  char key[16];
  std::snprintf(key, sizeof key, "%04d-%02d-%02d", local.year, local.month, local.day);
  return key;
}

std::map<std::string, bool> mergeDayExpansion(const std::vector<std::string>& dayKeys,
                                              const std::map<std::string, bool>& previous) {
  std::map<std::string, bool> merged;
  for (std::size_t i = 0; i < dayKeys.size(); ++i) merged.emplace(dayKeys[i], i == 0);
  for (auto& [key, open] : merged) {
    if (auto kept = previous.find(key); kept != previous.end()) open = kept->second;
  }
  return merged;
}

std::string entryCountText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

std::size_t epochCount(const EpochDays& days) {
  std::size_t count = 0;
  for (const auto& day : days) count += day.size();
  return count;
}

bool EpochWindowGrowth::shouldGrow(double remainingToEnd, double maxScrollExtent, bool expanding,
                                   bool storeExhausted) {
  if (remainingToEnd > kNearEnd) return false;
  if (expanding) return false;
  if (maxScrollExtent <= 0) return false;
  return !storeExhausted;
}

}  // namespace qv
