// The decisions of the tracker's Epoch list that need no widgets: the day
// keys and which day cards are open, the entry count text, and when the
// recent window grows.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {

using EpochDays = std::vector<std::vector<schema::EpochEntity>>;

// The day of the day's newest Epoch, "yyyy-MM-dd" in local time.
std::string epochDayKey(const std::vector<schema::EpochEntity>& day);

// Only the newest day is open by default; a choice made for a day still in
// the window is kept, days that left it are forgotten.
std::map<std::string, bool> mergeDayExpansion(const std::vector<std::string>& dayKeys,
                                              const std::map<std::string, bool>& previous);

// "1 entry", "3 entries".
std::string entryCountText(std::size_t count);

std::size_t epochCount(const EpochDays& days);

struct EpochWindowGrowth {
  static constexpr int kStep = 60;
  static constexpr double kNearEnd = 600;

  // Within 600 px of the end of a list that scrolls, no growth pending,
  // and the store not known to hold no more Epochs (a widened window that
  // showed nothing new).
  static bool shouldGrow(double remainingToEnd, double maxScrollExtent, bool expanding, bool storeExhausted);
};

}  // namespace qv
