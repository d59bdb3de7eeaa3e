// The dynamic loader reads each object's relocation table once, while it
// binds the object, and never again; its pages would stay in the process's
// resident set for its whole life (some five megabytes for the GUI toolkit's
// C++ bindings and the application library). Releasing them returns those
// pages to the page cache; a later read would fault them in again from the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// The whole pages of one loaded object's relocation table (DT_RELA), where
// they lie in a mapping nothing writes.
struct RelocationTablePages {
  std::string object;  // the object's path, empty for the program itself
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

std::vector<RelocationTablePages> relocationTablePages();

// Releases the pages of every object loaded so far; the bytes released.
// Runs by itself whenever a binary linking this is loaded, after the loader
// has bound it and what it needs; call it again after loading more.
std::size_t releaseRelocationTables();

}  // namespace qv
