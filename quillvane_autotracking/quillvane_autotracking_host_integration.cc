#include "quillvane_autotracking/quillvane_autotracking_host_integration.h"

namespace qv::autotracking {

QuillvaneAutotrackingHostIntegrationConnector builtInHostIntegrationConnector() { return {}; }

}  // namespace qv::autotracking
