#include "base/json/instances.h"

QV_JSON_INSTANCES(, nlohmann::basic_json<>, nlohmann::json)
QV_JSON_INSTANCES(, nlohmann::basic_json<nlohmann::ordered_map>, nlohmann::ordered_json)
