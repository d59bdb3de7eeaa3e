// Named platform channels between the application and the native plugins.
//
// A channel has two ends with the same name: the platform end (a plugin) and
// the application end. Either end may invoke a method on the other; the call
// and its result travel through the JSON value codec and are always delivered
// asynchronously on the GLib main loop, never re-entrantly inside the call.
// A call to an end that has no handler completes with the error code
// "MissingPlugin". Every call completes exactly once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::engine {

using Value = nlohmann::json;

// Error codes the channels themselves produce.
inline constexpr std::string_view kMissingPlugin = "MissingPlugin";
inline constexpr std::string_view kNoResponse = "NoResponse";
inline constexpr std::string_view kHandlerException = "HandlerException";
inline constexpr std::string_view kNotImplemented = "NotImplemented";
// A value that cannot cross the JSON codec (for example text that is not UTF-8).
inline constexpr std::string_view kCodecError = "CodecError";
// The view closed before the call was answered.
inline constexpr std::string_view kCancelled = "Cancelled";

enum class ChannelSide { Platform, Application };

struct MethodError {
  std::string code;
  std::string message;
  Value details;
};

// The outcome of a call: a value or an error.
class MethodOutcome {
 public:
  static MethodOutcome success(Value value);
  static MethodOutcome failure(MethodError error);

  bool ok() const { return !error_.has_value(); }
  const Value& value() const { return value_; }
  const MethodError& error() const { return *error_; }

 private:
  Value value_;
  std::optional<MethodError> error_;
};

// The handle a handler uses to answer one call, now or later. Answering twice
// is ignored; dropping it unanswered answers with the error "NoResponse".
class MethodResponder {
 public:
  using Sink = std::function<void(MethodOutcome)>;
  explicit MethodResponder(Sink sink);
  MethodResponder(MethodResponder&&) noexcept;
  MethodResponder& operator=(MethodResponder&&) noexcept;
  MethodResponder(const MethodResponder&) = delete;
  MethodResponder& operator=(const MethodResponder&) = delete;
  ~MethodResponder();

  void success(Value value = nullptr);
  void error(std::string code, std::string message, Value details = nullptr);
  // Answers with the error code "NotImplemented", for methods a handler does not know.
  void notImplemented();

 private:
  void finish(MethodOutcome outcome);
  std::shared_ptr<Sink> sink_;
};

struct MethodCall {
  std::string method;
  Value arguments;
};

class Messenger;

// One end of a named channel. Destroying it removes its handler. Once its
// messenger is gone (the view was destroyed) it sends nothing: its calls are
// dropped unanswered. The calls in flight when the view went were cancelled.
class MethodChannel {
 public:
  using Handler = std::function<void(const MethodCall&, MethodResponder)>;
  using ResultCallback = std::function<void(MethodOutcome)>;

  MethodChannel(Messenger& messenger, std::string name, ChannelSide side);
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return name_; }

  // Handles calls that arrive from the other end; an empty handler removes it.
  void setMethodCallHandler(Handler handler);

  // Calls a method on the other end; `onResult` runs later on the main loop.
  void invokeMethod(const std::string& method, Value arguments, ResultCallback onResult = {});

 private:
  Messenger& messenger_;
  std::weak_ptr<const void> messengerLifetime_;
  std::string name_;
  ChannelSide side_;
  // Only the object that installed a handler removes it, so a call-only
  // channel object does not take down another object's handler.
  bool installedHandler_ = false;
};

// Routes calls between the two ends of every channel of one engine view.
// A handler set for a channel end replaces the one before; an empty handler
// removes it.
class Messenger {
 public:
  Messenger() = default;
  virtual ~Messenger() = default;
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Expires with the messenger, so channel objects that outlive their view
  // can tell without touching it.
  std::weak_ptr<const void> lifetime() const { return alive_; }

  virtual void setHandler(const std::string& channel, ChannelSide side, MethodChannel::Handler handler) = 0;
  virtual void removeHandler(const std::string& channel, ChannelSide side) = 0;
  // Delivers `call` to the end opposite to `from`.
  virtual void send(const std::string& channel, ChannelSide from, MethodCall call,
                    MethodChannel::ResultCallback onResult) = 0;

 private:
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

}  // namespace qv::engine
