#include "quillvane_schema/sync/hlc_base32.h"

#include "quillvane_schema/sync/base32.h"

namespace qv::schema {

std::string encodeHlc(const crdt::Hlc& hlc) { return base32Encode(hlc.toString()); }

crdt::Hlc decodeHlc(std::string_view text) { return crdt::Hlc::parse(base32Decode(text)); }

}  // namespace qv::schema
