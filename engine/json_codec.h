// The byte form in which method calls and their outcomes cross a channel, as
// they would cross a process boundary: a call is {"method":…,"args":…}, a
// success [value], an error [code, message, details]. Decoding what encoding
// produced gives back equal values, integers and reals kept apart.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/channel.h"

namespace qv::engine::codec {

// A value the codec cannot carry, or bytes that are not a message.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string encodeCall(const MethodCall& call);
MethodCall decodeCall(std::string_view bytes);

std::string encodeOutcome(const MethodOutcome& outcome);
MethodOutcome decodeOutcome(std::string_view bytes);

}  // namespace qv::engine::codec
