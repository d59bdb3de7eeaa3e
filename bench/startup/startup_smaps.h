// Where a started program's resident memory lies: /proc/<pid>/smaps summed
// by what each mapping maps (a library or file by its name, the heap, the
// stacks, anonymous memory), largest first.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qv::bench {

struct Resident {
  double rssKiB = 0;
  double anonymousKiB = 0;
};

inline std::map<std::string, Resident> residentByMapping(pid_t pid) {
  std::map<std::string, Resident> byName;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  std::string current = "[anonymous]";
  while (std::getline(smaps, line)) {
    const std::size_t colon = line.find(':');
    const bool field = colon != std::string::npos && colon > 0 && line.find(' ') > colon;
    if (!field) {
      // "start-end perms offset dev inode [path]"
      std::istringstream header(line);
      std::string range, perms, offset, device, inode, path;
      header >> range >> perms >> offset >> device >> inode;
      std::getline(header >> std::ws, path);
      if (path.empty()) {
        current = "[anonymous]";
      } else if (path.front() == '[') {
        current = path.starts_with("[stack") ? "[stack]" : path;
      } else {
        current = path.substr(path.rfind('/') + 1);
      }
      continue;
    }
    const std::string key = line.substr(0, colon);
    if (key != "Rss" && key != "Anonymous") continue;
    const double kib = std::stod(line.substr(colon + 1));
    (key == "Rss" ? byName[current].rssKiB : byName[current].anonymousKiB) += kib;
  }
  return byName;
}

// `title`, then the `top` largest mappings by resident size and the rest.
inline std::string residentByLibrary(const std::string& title, pid_t pid, std::size_t top = 15) {
  std::map<std::string, Resident> byName = residentByMapping(pid);
  std::vector<std::pair<std::string, Resident>> sorted(byName.begin(), byName.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second.rssKiB > b.second.rssKiB; });
  Resident total;
  Resident rest;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    total.rssKiB += sorted[i].second.rssKiB;
    total.anonymousKiB += sorted[i].second.anonymousKiB;
    if (i >= top) {
      rest.rssKiB += sorted[i].second.rssKiB;
      rest.anonymousKiB += sorted[i].second.anonymousKiB;
    }
  }
  std::string text = title + ": resident " + std::to_string(static_cast<long>(total.rssKiB)) + " kB (anonymous " +
                     std::to_string(static_cast<long>(total.anonymousKiB)) + " kB)\n";
  char row[256];
  for (std::size_t i = 0; i < sorted.size() && i < top; ++i) {
    std::snprintf(row, sizeof row, "  %-40s %8.0f kB  anonymous %8.0f kB\n", sorted[i].first.c_str(),
                  sorted[i].second.rssKiB, sorted[i].second.anonymousKiB);
    text += row;
  }
  std::snprintf(row, sizeof row, "  %-40s %8.0f kB  anonymous %8.0f kB\n", "(the rest)", rest.rssKiB,
                rest.anonymousKiB);
  return text + row;
}

}  // namespace qv::bench
