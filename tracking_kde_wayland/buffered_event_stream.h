// Sits between a transport's event stream and the capture runs of one host
// delegate: keeps what arrives while no run listens, and hands every
// delivery not yet acknowledged again to the next run, ahead of what came
// meanwhile. Deliveries are at least once; the journal keeps one row per id.
//
// The source is read until its first error. An error or end that arrives
// while nobody listens reaches the next listener after the buffered events.
// At most kMaxBufferedKdeEvents wait for a listener; one more fails the
// stream (as the loopback client's kept events do) rather than growing
// memory while no capture session runs.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/stream.h"
#include "base/async/subscription.h"
#include "tracking_contracts/errors.h"

namespace qv::tracking {

inline constexpr std::size_t kMaxBufferedKdeEvents = 1024;

// One item of an event stream: an event, an error, or the end.
template <class T>
struct StreamItem {
  std::optional<T> event{};
  std::exception_ptr error{};
  bool done = false;

  static StreamItem of(T value) { return StreamItem{std::move(value), nullptr, false}; }
  static StreamItem failure(std::exception_ptr e) { return StreamItem{std::nullopt, std::move(e), false}; }
  static StreamItem end() { return StreamItem{std::nullopt, nullptr, true}; }
};

template <class T>
class BufferedEventStream {
 public:
  using Listener = std::function<void(const StreamItem<T>&)>;
  // Subscribes to the source stream.
  using SourceListen = std::function<Subscription(Listener)>;
  using DeliveryIdOf = std::function<std::optional<std::string>(const T&)>;

  BufferedEventStream(SourceListen listenToSource, DeliveryIdOf deliveryIdOf, std::vector<T> initialEvents = {})
      : delivery_id_of_(std::move(deliveryIdOf)) {
    for (T& event : initialEvents) {
      record(event);
      pending_.push_back(std::move(event));
    }
    subscription_ = listenToSource([this](const StreamItem<T>& item) { onSource(item); });
  }
  BufferedEventStream(const BufferedEventStream&) = delete;
  BufferedEventStream& operator=(const BufferedEventStream&) = delete;

  // A listener that arrives while nobody listens first receives the replay.
  Subscription listen(Listener listener) {
    if (closed_) {
      listener(StreamItem<T>::end());
      return Subscription();
    }
    bool first = !output_.hasListener();
    Subscription subscription = output_.listen(std::move(listener));
    if (first) replay();
    return subscription;
  }

  void acknowledge(const std::string& deliveryId) { discard(deliveryId); }

  // Forgets a delivery that can never be journaled (the capture writer
  // refused it): it is not offered to the next listener.
  void discard(const std::string& deliveryId) {
    for (auto it = unacknowledged_.begin(); it != unacknowledged_.end(); ++it) {
      if (it->first == deliveryId) {
        unacknowledged_.erase(it);
        return;
      }
    }
  }

  void dispose() {
    subscription_.cancel();
    pending_.clear();
    unacknowledged_.clear();
    if (!closed_) {
      closed_ = true;
      output_.add(StreamItem<T>::end());
    }
  }

  std::size_t unacknowledgedCount() const { return unacknowledged_.size(); }

 private:
  void record(const T& event) {
    std::optional<std::string> id = delivery_id_of_(event);
    if (!id) return;
    for (auto& entry : unacknowledged_) {
      if (entry.first == *id) {
        entry.second = event;
        return;
      }
    }
    unacknowledged_.emplace_back(*id, event);
  }

  void onSource(const StreamItem<T>& item) {
    if (closed_ || failed_) return;
    if (item.event) {
      if (output_.hasListener()) {
        record(*item.event);
        output_.add(item);
      } else if (pending_.size() >= kMaxBufferedKdeEvents) {
        onSource(StreamItem<T>::failure(std::make_exception_ptr(
            StateError("KDE event buffer exceeded " + std::to_string(kMaxBufferedKdeEvents)))));
      } else {
        record(*item.event);
        pending_.push_back(*item.event);
      }
    } else if (item.error) {
      failed_ = true;
      subscription_.cancel();
      if (output_.hasListener()) {
        output_.add(item);
      } else {
        stored_error_ = item.error;
      }
    } else if (item.done) {
      done_ = true;
      closeIfListened();
    }
  }

  void replay() {
    std::vector<T> taken = std::exchange(pending_, {});
    std::vector<std::string> taken_ids;
    for (const T& event : taken) {
      if (auto id = delivery_id_of_(event)) taken_ids.push_back(*id);
    }
    std::vector<T> again;
    for (const auto& [id, event] : unacknowledged_) {
      bool inTaken = false;
      for (const std::string& taken_id : taken_ids) inTaken = inTaken || taken_id == id;
      if (!inTaken) again.push_back(event);
    }
    for (T& event : again) output_.add(StreamItem<T>::of(std::move(event)));
    for (T& event : taken) output_.add(StreamItem<T>::of(std::move(event)));
    if (stored_error_) output_.add(StreamItem<T>::failure(std::exchange(stored_error_, nullptr)));
    if (done_) closeIfListened();
  }

  void closeIfListened() {
    if (closed_ || !output_.hasListener()) return;
    closed_ = true;
    output_.add(StreamItem<T>::end());
  }

  DeliveryIdOf delivery_id_of_;
  std::vector<T> pending_;
  // Insertion order matters for the replay; the list stays short (the
  // lifecycle deliveries the peer has not been told about).
  std::vector<std::pair<std::string, T>> unacknowledged_;
  std::exception_ptr stored_error_{};
  bool done_ = false;
  // The first error ends the reading, also of a source that cannot be
  // unsubscribed from here.
  bool failed_ = false;
  bool closed_ = false;
  EventStream<StreamItem<T>> output_;
  Subscription subscription_;
};

}  // namespace qv::tracking
