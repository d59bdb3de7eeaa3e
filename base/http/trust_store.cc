#include "base/http/trust_store.h"

#include <filesystem>
#include <string_view>

namespace qv::detail {

bool isHashedDirectory(const std::string& directory) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const std::string_view hash = std::string_view(name).substr(0, 8);
    if (name.size() < 10 || name[8] != '.' || hash.find_first_not_of("0123456789abcdef") != std::string_view::npos ||
        name.find_first_not_of("0123456789", 9) != std::string::npos) {
      continue;
    }
    if (entry->is_regular_file(error)) return true;  // a link to a certificate counts
  }
  return false;
}

TrustStore systemTrustFrom(const std::string& builtinFile, const std::string& builtinDirectory) {
  if (!builtinDirectory.empty() && isHashedDirectory(builtinDirectory)) return {"", builtinDirectory};
  return {builtinFile, builtinDirectory};
}

}  // namespace qv::detail
