// Where a started program's resident memory lies: /proc/<pid>/smaps summed
// by what each mapping maps (a library or file by its name, the heap, the
// stacks, anonymous memory), largest first, each split into code, read-only
// and writable mappings; and what one program holds beyond another.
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
  double codeKiB = 0;      // executable mappings
  double readOnlyKiB = 0;  // neither executable nor writable (headers, symbols, constants, relocated tables)
  double writableKiB = 0;  // data, heap, stacks

  Resident& operator+=(const Resident& other) {
    rssKiB += other.rssKiB;
    anonymousKiB += other.anonymousKiB;
    codeKiB += other.codeKiB;
    readOnlyKiB += other.readOnlyKiB;
    writableKiB += other.writableKiB;
    return *this;
  }
};

inline std::map<std::string, Resident> residentByMapping(pid_t pid) {
  std::map<std::string, Resident> byName;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  std::string current = "[anonymous]";
  std::string permissions;
  while (std::getline(smaps, line)) {
    const std::size_t colon = line.find(':');
    const bool field = colon != std::string::npos && colon > 0 && line.find(' ') > colon;
    if (!field) {
      // "start-end perms offset dev inode [path]"
      std::istringstream header(line);
      std::string range, offset, device, inode, path;
      header >> range >> permissions >> offset >> device >> inode;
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
    Resident& resident = byName[current];
    if (key == "Anonymous") {
      resident.anonymousKiB += kib;
      continue;
    }
    resident.rssKiB += kib;
    if (permissions.size() >= 3 && permissions[2] == 'x') {
      resident.codeKiB += kib;
    } else if (permissions.size() >= 2 && permissions[1] == 'w') {
      resident.writableKiB += kib;
    } else {
      resident.readOnlyKiB += kib;
    }
  }
  return byName;
}

namespace detail {

inline std::string residentRow(const std::string& name, const Resident& r) {
  char row[256];
  std::snprintf(row, sizeof row, "  %-36s %8.0f kB  code %7.0f  read-only %7.0f  writable %7.0f  anonymous %7.0f\n",
                name.c_str(), r.rssKiB, r.codeKiB, r.readOnlyKiB, r.writableKiB, r.anonymousKiB);
  return row;
}

// `title`, the total, then the `top` largest rows by resident size and the rest.
inline std::string residentTable(const std::string& title, std::map<std::string, Resident> rows, std::size_t top) {
  std::vector<std::pair<std::string, Resident>> sorted(rows.begin(), rows.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second.rssKiB > b.second.rssKiB; });
  Resident total;
  Resident rest;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    total += sorted[i].second;
    if (i >= top) rest += sorted[i].second;
  }
  std::string text = title + ":\n" + residentRow("(total)", total);
  for (std::size_t i = 0; i < sorted.size() && i < top; ++i) text += residentRow(sorted[i].first, sorted[i].second);
  return text + residentRow("(the rest)", rest);
}

}  // namespace detail

// `title`, then the `top` largest mappings by resident size and the rest.
inline std::string residentByLibrary(const std::string& title, pid_t pid, std::size_t top = 15) {
  return detail::residentTable(title, residentByMapping(pid), top);
}

// What `pid` holds beyond `baselinePid`, by mapping: a library the baseline
// also maps counts by the difference, one it lacks counts whole. Rows where
// the baseline holds more are left out, so the total is what the program adds.
inline std::string residentBeyond(const std::string& title, pid_t pid, pid_t baselinePid, std::size_t top = 25) {
  std::map<std::string, Resident> beyond;
  const std::map<std::string, Resident> baseline = residentByMapping(baselinePid);
  for (auto [name, resident] : residentByMapping(pid)) {
    if (const auto found = baseline.find(name); found != baseline.end()) {
      resident.rssKiB -= found->second.rssKiB;
      resident.anonymousKiB -= found->second.anonymousKiB;
      resident.codeKiB -= found->second.codeKiB;
      resident.readOnlyKiB -= found->second.readOnlyKiB;
      resident.writableKiB -= found->second.writableKiB;
    }
    if (resident.rssKiB > 0) beyond.emplace(name, resident);
  }
  return detail::residentTable(title, std::move(beyond), top);
}

}  // namespace qv::bench
