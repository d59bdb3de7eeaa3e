#include "quillvane/services/update/app_version.h"

namespace qv::update {

// Kept equal to the project version in the top-level CMakeLists.txt.
std::string getAppVersion() { return "0.1.0"; }

}  // namespace qv::update
