#include "quillvane/services/keys/remote/remote_answer.h"

#include "quillvane_crypto/errors.h"

namespace qv {

nlohmann::ordered_json parseAnswer(const std::string& body) {
  try {
    return nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    throw crypto::FormatError(std::string("Invalid JSON in key service response: ") + e.what());
  }
}

bool deepEqual(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  // The plain json type keeps objects sorted by key, so its equality ignores order.
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

}  // namespace qv
