#include "tracking_pipeline/sha256_hex.h"

#include "base/ids/sha256.h"

namespace qv::tracking {

std::string sha256Hex(std::string_view bytes) { return qv::sha256Hex(bytes); }

}  // namespace qv::tracking
