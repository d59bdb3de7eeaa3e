#include "base/process/loader_tables.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qv {
namespace {

struct Loaded {
  const dl_phdr_info* info;

  // The load segment holding [begin, end), if it is one nothing writes.
  bool inReadOnlySegment(std::uintptr_t begin, std::uintptr_t end) const {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& segment = info->dlpi_phdr[i];
      if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
      const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
      if (begin >= start && end <= start + segment.p_filesz) return true;
    }
    return false;
  }

  bool inSomeSegment(std::uintptr_t address) const {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& segment = info->dlpi_phdr[i];
      const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
      if (segment.p_type == PT_LOAD && address >= start && address < start + segment.p_memsz) return true;
    }
    return false;
  }
};

int collect(dl_phdr_info* info, std::size_t, void* data) {
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (dynamic == nullptr) return 0;
  std::uintptr_t table = 0;
  std::size_t size = 0;
  bool textRelocations = false;
  for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_RELA) table = entry->d_un.d_ptr;
    if (entry->d_tag == DT_RELASZ) size = entry->d_un.d_val;
    if (entry->d_tag == DT_TEXTREL || (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0)) {
      textRelocations = true;
    }
  }
  if (table == 0 || size == 0 || textRelocations) return 0;
  const Loaded loaded{info};
  // The loader rewrites the entry to the run-time address for most objects,
  // not for all (the vDSO, itself).
  if (!loaded.inSomeSegment(table)) table += info->dlpi_addr;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = (table + page - 1) & ~(page - 1);
  const std::uintptr_t end = (table + size) & ~(page - 1);
  if (end <= begin || !loaded.inReadOnlySegment(table, table + size)) return 0;
  static_cast<std::vector<RelocationTablePages>*>(data)->push_back(
      {info->dlpi_name != nullptr ? info->dlpi_name : "", begin, end});
  return 0;
}

// Once the loader has bound this binary and what it needs.
[[gnu::constructor]] void releaseWhenLoaded() { releaseRelocationTables(); }

}  // namespace

std::vector<RelocationTablePages> relocationTablePages() {
  std::vector<RelocationTablePages> tables;
  dl_iterate_phdr(&collect, &tables);
  return tables;
}

std::size_t releaseRelocationTables() {
  std::size_t released = 0;
  for (const RelocationTablePages& table : relocationTablePages()) {
    // Whole pages of a mapping nothing writes: the file holds what they hold.
    if (::madvise(reinterpret_cast<void*>(table.begin), table.end - table.begin, MADV_DONTNEED) == 0) {
      released += table.end - table.begin;
    }
  }
  return released;
}

}  // namespace qv
