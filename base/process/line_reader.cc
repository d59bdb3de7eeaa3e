#include "base/process/line_reader.h"

#include <algorithm>
#include <utility>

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
    : stream_(G_INPUT_STREAM(g_object_ref(stream))),
      cancellable_(g_cancellable_new()) {}

Task<std::optional<std::string>> LineReader::next(std::shared_ptr<LineReader> reader) {
  if (!reader->ready_.empty()) {
    Outcome outcome = std::move(reader->ready_.front());
    reader->ready_.pop_front();
    co_return unwrap(std::move(outcome));
  }
  if (reader->waiters_.empty() && !reader->reading_) {
    if (std::optional<Outcome> outcome = reader->cut()) co_return unwrap(std::move(*outcome));
  }
  auto waiter = std::make_shared<Waiter>();
  reader->waiters_.push_back(waiter);
  WaitGuard guard(*reader, waiter);
  reader->pump();
  co_await waiter->arrived.future();
  co_return unwrap(guard.take());
}

void LineReader::readMore() {
  reading_ = true;
  if (!chunk_) chunk_.reset(new char[kChunkBytes]);  // a stream never read costs nothing
  g_input_stream_read_async(
      stream_.get(), chunk_.get(), kChunkBytes, G_PRIORITY_DEFAULT, cancellable_.get(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<LineReader>> self(
            static_cast<std::shared_ptr<LineReader>*>(data));
        (*self)->finishRead(result);
      },
      new std::shared_ptr<LineReader>(shared_from_this()));
}

void LineReader::finishRead(GAsyncResult* result) {
  reading_ = false;
  GError* error = nullptr;
  gssize count = g_input_stream_read_finish(stream_.get(), result, &error);
  if (count < 0) {
    deliver(std::make_exception_ptr(
        ProcessIoError("Could not read from the child process: " + takeErrorMessage(error))));
    return;
  }
  if (count == 0) {
    ended_ = true;
  } else {
    unread_.assign(chunk_.get(), static_cast<std::size_t>(count));
    unreadStart_ = 0;
    noteHeld();
  }
  pump();
}

void LineReader::pump() {
  while (true) {
    dropAbandoned();
    if (waiters_.empty() || reading_) return;
    std::optional<Outcome> outcome = cut();
    if (!outcome) {
      readMore();
      return;
    }
    std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->outcome = std::move(*outcome);
    waiter->arrived.complete();
  }
}

std::optional<LineReader::Outcome> LineReader::cut() {
  if (g_cancellable_is_cancelled(cancellable_.get())) {
    return Outcome(std::make_exception_ptr(
        ProcessIoError("Could not read from the child process: the read was stopped.")));
  }
  const char* begin = unread_.data() + unreadStart_;
  const char* end = unread_.data() + unread_.size();
  if (afterCr_ && begin != end) {
    afterCr_ = false;
    if (*begin == '\n') ++begin;
  }
  const char* lineEnd = std::find_if(begin, end, [](char c) { return c == '\n' || c == '\r'; });
  append(begin, static_cast<std::size_t>(lineEnd - begin));
  if (lineEnd != end) {
    afterCr_ = *lineEnd == '\r';
    unreadStart_ = static_cast<std::size_t>(lineEnd + 1 - unread_.data());
    return finishLine();
  }
  unread_.clear();
  unreadStart_ = 0;
  if (!ended_) return std::nullopt;
  // The last line may lack its end.
  if (lineBytes_ > 0) return finishLine();
  return Outcome(std::optional<std::string>());
}

void LineReader::append(const char* bytes, std::size_t count) {
  if (count == 0) return;
  bool within = lineBytes_ <= limit_;
  lineBytes_ += count;
  if (lineBytes_ <= limit_) {
    line_.append(bytes, count);
    noteHeld();
  } else if (within) {
    // Past the limit: nothing more of this line is kept.
    std::string().swap(line_);
  }
}

LineReader::Outcome LineReader::finishLine() {
  std::size_t length = std::exchange(lineBytes_, 0);
  std::string line = std::exchange(line_, std::string());
  if (length > limit_) {
    return std::make_exception_ptr(ProcessLineTooLongError(length, limit_));
  }
  return std::optional<std::string>(std::move(line));
}

void LineReader::noteHeld() {
  peakHeld_ = std::max(peakHeld_, kChunkBytes + unread_.capacity() + line_.capacity());
}

void LineReader::dropAbandoned() {
  while (!waiters_.empty() && waiters_.front()->abandoned) waiters_.pop_front();
}

void LineReader::deliver(Outcome outcome, bool handedBack) {
  dropAbandoned();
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
  pump();
}

std::optional<std::string> LineReader::unwrap(Outcome outcome) {
  if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
  return std::get<std::optional<std::string>>(std::move(outcome));
}

}  // namespace qv::detail
