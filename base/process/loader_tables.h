// The dynamic loader reads each object's relocation table once, while it
// binds the object, and its symbol tables mostly then too (later lookups are
// few: a lazily bound call, a dlsym). Their pages would stay in the process's
// resident set for its whole life: some ten megabytes for the GUI toolkit,
// its C++ bindings, ICU and the application library. Releasing them returns
// those pages to the page cache; a later read faults the page it needs back
// in from the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// The whole pages of one table of a loaded object, where they lie in a
// mapping nothing writes.
struct LoaderTablePages {
  std::string object;  // the object's path
  std::string table;   // "relocations", or the section's name (".dynsym" ...)
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

std::vector<LoaderTablePages> loaderTablePages();

// Releases the pages of every object loaded so far; the bytes released.
// Runs by itself whenever a binary linking this is loaded, after the loader
// has bound it and what it needs; call it again after loading more.
std::size_t releaseLoaderTables();

}  // namespace qv
