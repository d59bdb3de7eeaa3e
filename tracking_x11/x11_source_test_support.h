// Test support: a source stream the test pushes into, and a listener that
// records what a stream delivered.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "tracking_runtime/capture_host_support.h"
#include "tracking_x11/source_stream.h"

namespace qv::tracking::testing_support {

template <class T>
class ScriptedStream {
 public:
  explicit ScriptedStream(bool broadcast = false)
      : stream_(std::make_shared<SourceStream<T>>(
            [this](std::shared_ptr<SourceSink<T>> sink) -> std::function<void()> {
              ++listens_;
              sink_ = sink;
              return [this] { ++cancels_; };
            },
            broadcast)) {}

  std::shared_ptr<SourceStream<T>> stream() const { return stream_; }
  void add(const T& value) { sink_->add(value); }
  void fail(const std::string& message) { sink_->addError(std::make_exception_ptr(std::runtime_error(message))); }
  void close() { sink_->close(); }
  int listens() const { return listens_; }
  int cancels() const { return cancels_; }

 private:
  std::shared_ptr<SourceStream<T>> stream_;
  std::shared_ptr<SourceSink<T>> sink_;
  int listens_ = 0;
  int cancels_ = 0;
};

template <class T>
struct Recorded {
  std::vector<T> values;
  std::vector<std::string> errors;
  bool done = false;

  SourceListener<T> listener() {
    return SourceListener<T>{[this](const T& value) { values.push_back(value); },
                             [this](std::exception_ptr error) { errors.push_back(captureErrorText(error)); },
                             [this] { done = true; }};
  }
};

}  // namespace qv::tracking::testing_support
