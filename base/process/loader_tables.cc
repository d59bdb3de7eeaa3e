#include "base/process/loader_tables.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <map>
#include <utility>
#include <string_view>

namespace qv {
namespace {

// The symbol tables the loader looks names up in.
constexpr std::array<std::string_view, 7> kSymbolSections = {
    ".dynsym", ".dynstr", ".gnu.hash", ".hash", ".gnu.version", ".gnu.version_r", ".gnu.version_d"};

struct Loaded {
  const dl_phdr_info* info;
  std::vector<LoaderTablePages>* tables;

  bool inSomeSegment(std::uintptr_t address) const {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& segment = info->dlpi_phdr[i];
      const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
      if (segment.p_type == PT_LOAD && address >= start && address < start + segment.p_memsz) return true;
    }
    return false;
  }

  // The whole pages of [begin, begin + size), kept only where a load segment
  // nothing writes holds all of it: such pages hold what the file holds.
  void add(const char* table, std::uintptr_t begin, std::size_t size) const {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + size) & ~(page - 1);
    if (last <= first) return;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& segment = info->dlpi_phdr[i];
      if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
      const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
      if (begin >= start && begin + size <= start + segment.p_filesz) {
        tables->push_back({info->dlpi_name, table, first, last});
        return;
      }
    }
  }

  // The symbol sections as the object's file describes them. A file changed
  // on disk since it was loaded can only name other pages of the same
  // read-only mappings, which the file holds as well.
  void addSymbolSections() const {
    const int fd = ::open(info->dlpi_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ElfW(Ehdr) header{};
    std::vector<ElfW(Shdr)> sections;
    std::string names;
    const bool read =
        ::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
        std::string_view(reinterpret_cast<const char*>(header.e_ident), SELFMAG) == ELFMAG &&
        header.e_shentsize == sizeof(ElfW(Shdr)) && header.e_shstrndx < header.e_shnum && [&] {
          sections.resize(header.e_shnum);
          const auto bytes = static_cast<ssize_t>(sections.size() * sizeof(ElfW(Shdr)));
          if (::pread(fd, sections.data(), static_cast<std::size_t>(bytes), static_cast<off_t>(header.e_shoff)) !=
              bytes) {
            return false;
          }
          const ElfW(Shdr)& strings = sections[header.e_shstrndx];
          names.resize(strings.sh_size);
          return ::pread(fd, names.data(), names.size(), static_cast<off_t>(strings.sh_offset)) ==
                 static_cast<ssize_t>(names.size());
        }();
    ::close(fd);
    if (!read) return;
    for (const ElfW(Shdr)& section : sections) {
      if (section.sh_addr == 0 || section.sh_name >= names.size()) continue;
      const std::string_view name(names.c_str() + section.sh_name);
      for (std::string_view wanted : kSymbolSections) {
        if (name == wanted) add(wanted.data(), info->dlpi_addr + section.sh_addr, section.sh_size);
      }
    }
  }
};

// The tables of one loaded object, added to `tables`.
void tablesOf(dl_phdr_info* info, std::vector<LoaderTablePages>& tables) {
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (dynamic == nullptr) return;
  std::uintptr_t relocations = 0;
  std::size_t relocationBytes = 0;
  for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_RELA) relocations = entry->d_un.d_ptr;
    if (entry->d_tag == DT_RELASZ) relocationBytes = entry->d_un.d_val;
    // Code the loader patched in place: leave such an object alone.
    if (entry->d_tag == DT_TEXTREL || (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0)) return;
  }
  const Loaded loaded{info, &tables};
  if (relocations != 0 && relocationBytes != 0) {
    // The loader rewrites the entry to the run-time address for most objects.
    if (!loaded.inSomeSegment(relocations)) relocations += info->dlpi_addr;
    loaded.add("relocations", relocations, relocationBytes);
  }
  loaded.addSymbolSections();
}

// Each object's tables as first found, so a later pass reads no file again
// for an object it has seen; keyed by where and what was loaded. Only the
// callback touches it, and dl_iterate_phdr runs callbacks under the loader's
// lock.
std::map<std::pair<std::uintptr_t, std::string>, std::vector<LoaderTablePages>>& knownTables() {
  static auto* known = new std::map<std::pair<std::uintptr_t, std::string>, std::vector<LoaderTablePages>>();
  return *known;
}

int collect(dl_phdr_info* info, std::size_t, void* data) {
  if (info->dlpi_name == nullptr || info->dlpi_name[0] != '/') return 0;  // the program, the vDSO
  auto* found = static_cast<std::vector<LoaderTablePages>*>(data);
  const auto [known, added] = knownTables().try_emplace({info->dlpi_addr, info->dlpi_name});
  if (added) tablesOf(info, known->second);
  found->insert(found->end(), known->second.begin(), known->second.end());
  return 0;
}

// Once the loader has bound this binary and what it needs.
[[gnu::constructor]] void releaseWhenLoaded() { releaseLoaderTables(); }

}  // namespace

std::vector<LoaderTablePages> loaderTablePages() {
  std::vector<LoaderTablePages> tables;
  dl_iterate_phdr(&collect, &tables);
  return tables;
}

std::size_t releaseLoaderTables() {
  std::size_t released = 0;
  for (const LoaderTablePages& table : loaderTablePages()) {
    if (::madvise(reinterpret_cast<void*>(table.begin), table.end - table.begin, MADV_DONTNEED) == 0) {
      released += table.end - table.begin;
    }
  }
  return released;
}

}  // namespace qv
