#include "engine/json_codec.h"

#include <utility>

namespace qv::engine::codec {
namespace {

std::string dump(const Value& message) {
  try {
    return message.dump();
  } catch (const nlohmann::json::exception& e) {
    throw CodecError(e.what());
  }
}

Value parse(std::string_view bytes) {
  try {
    return Value::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    throw CodecError(e.what());
  }
}

[[noreturn]] void malformed(const char* what) { throw CodecError(std::string("Malformed ") + what + " message."); }

}  // namespace

std::string encodeCall(const MethodCall& call) { return dump({{"method", call.method}, {"args", call.arguments}}); }

MethodCall decodeCall(std::string_view bytes) {
  Value message = parse(bytes);
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string() ||
      !message.contains("args")) {
    malformed("call");
  }
  return MethodCall{message["method"].get<std::string>(), std::move(message["args"])};
}

std::string encodeOutcome(const MethodOutcome& outcome) {
  if (outcome.ok()) {
    return dump(Value::array({outcome.value()}));
  }
  const MethodError& error = outcome.error();
  return dump(Value::array({error.code, error.message, error.details}));
}

MethodOutcome decodeOutcome(std::string_view bytes) {
  Value message = parse(bytes);
  if (message.is_array() && message.size() == 1) {
    return MethodOutcome::success(std::move(message[0]));
  }
  if (message.is_array() && message.size() == 3 && message[0].is_string() && message[1].is_string()) {
    return MethodOutcome::failure(
        {message[0].get<std::string>(), message[1].get<std::string>(), std::move(message[2])});
  }
  malformed("result");
}

}  // namespace qv::engine::codec
