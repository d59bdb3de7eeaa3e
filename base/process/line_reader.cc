#include "base/process/line_reader.h"

#include "base/process/process_spec.h"

namespace qv::detail {

// Marks the waiter abandoned when its task goes away, and hands back a line
// that arrived for it but was never taken.
class LineReader::WaitGuard {
 public:
  WaitGuard(LineReader& reader, std::shared_ptr<Waiter> waiter)
      : reader_(reader), waiter_(std::move(waiter)) {}
  ~WaitGuard() {
    waiter_->abandoned = true;
    if (waiter_->outcome) reader_.deliver(std::move(*waiter_->outcome), true);
  }
  Outcome take() {
    Outcome outcome = std::move(*waiter_->outcome);
    waiter_->outcome.reset();
    return outcome;
  }

 private:
  LineReader& reader_;
  std::shared_ptr<Waiter> waiter_;
};

LineReader::LineReader(GInputStream* stream)
    : stream_(g_data_input_stream_new(stream)), cancellable_(g_cancellable_new()) {
  g_data_input_stream_set_newline_type(stream_.get(), G_DATA_STREAM_NEWLINE_TYPE_ANY);
}

Task<std::optional<std::string>> LineReader::next(std::shared_ptr<LineReader> reader) {
  if (!reader->ready_.empty()) {
    Outcome outcome = std::move(reader->ready_.front());
    reader->ready_.pop_front();
    co_return unwrap(std::move(outcome));
  }
  auto waiter = std::make_shared<Waiter>();
  reader->waiters_.push_back(waiter);
  WaitGuard guard(*reader, waiter);
  if (!reader->reading_) reader->readMore();
  co_await waiter->arrived.future();
  co_return unwrap(guard.take());
}

void LineReader::readMore() {
  reading_ = true;
  g_data_input_stream_read_line_async(
      stream_.get(), G_PRIORITY_DEFAULT, cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<LineReader>> self(
            static_cast<std::shared_ptr<LineReader>*>(data));
        gsize length = 0;
        GError* error = nullptr;
        char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result,
                                                          &length, &error);
        Outcome outcome;
        if (error != nullptr) {
          outcome = std::make_exception_ptr(ProcessIoError(
              "Could not read from the child process: " + takeErrorMessage(error)));
        } else if (line != nullptr) {
          outcome = std::optional<std::string>(std::string(line, length));
        }
        g_free(line);
        (*self)->reading_ = false;
        (*self)->deliver(std::move(outcome));
      },
      new std::shared_ptr<LineReader>(shared_from_this()));
}

void LineReader::deliver(Outcome outcome, bool handedBack) {
  while (!waiters_.empty() && waiters_.front()->abandoned) waiters_.pop_front();
  if (waiters_.empty()) {
    if (handedBack) {
      ready_.push_front(std::move(outcome));
    } else {
      ready_.push_back(std::move(outcome));
    }
    return;
  }
  std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->outcome = std::move(outcome);
  waiter->arrived.complete();
  while (!waiters_.empty() && waiters_.front()->abandoned) waiters_.pop_front();
  if (!waiters_.empty() && !reading_) readMore();
}

std::optional<std::string> LineReader::unwrap(Outcome outcome) {
  if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
  return std::get<std::optional<std::string>>(std::move(outcome));
}

}  // namespace qv::detail
