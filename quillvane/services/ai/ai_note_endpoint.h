// Rules for a user-supplied API base URL, shared by the settings, the
// adapters, model discovery and the connection dialog.
#pragma once

#include <string_view>

namespace qv::ai {

// https with any host, or plain http only to a literal loopback address
// (127.0.0.0/8, ::1); never user information, a query or a fragment, not
// even an empty "?" or "#".
bool isValidAiNoteEndpoint(std::string_view uri);

// The path, less one trailing "/", ends with "/responses" or
// "/chat/completions": the URL names a request, not the API base.
bool isAiNoteOpenAiRequestRoute(std::string_view uri);

// The lenient parse a stored endpoint must pass (a relative reference
// passes); whether it is acceptable is isValidAiNoteEndpoint's call.
bool isParsableAiNoteUri(std::string_view uri);

}  // namespace qv::ai
