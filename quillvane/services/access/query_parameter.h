// One query parameter of a backend path, "name=value" with the value
// percent-encoded (RFC 3986 unreserved characters kept), so that an id read
// from a journal or a server can never add parameters or change the path.
#pragma once

#include <string>
#include <string_view>

namespace qv::access {

std::string queryParameter(std::string_view name, std::string_view value);
// The text with every byte but the unreserved ones as %XX: safe as one path
// segment or one query value.
std::string percentEncoded(std::string_view text);

}  // namespace qv::access
