#include "tracking_x11/x11_source_event.h"

namespace qv::tracking {

std::shared_ptr<X11SourceEventStream> mergeX11EventStreams(std::vector<std::shared_ptr<X11SourceEventStream>> streams) {
  return std::make_shared<X11SourceEventStream>(
      [streams = std::move(streams)](std::shared_ptr<SourceSink<X11SourceEvent>> sink) -> std::function<void()> {
        if (streams.empty()) {
          sink->close();
          return {};
        }
        struct Merge {
          std::vector<SourceSubscription> subscriptions;
          std::size_t open = 0;
        };
        auto merge = std::make_shared<Merge>();
        merge->open = streams.size();
        std::weak_ptr<SourceSink<X11SourceEvent>> weakSink = sink;
        std::weak_ptr<Merge> weakMerge = merge;
        for (const auto& stream : streams) {
          SourceListener<X11SourceEvent> listener{
              [weakSink](const X11SourceEvent& event) {
                if (auto s = weakSink.lock()) s->add(event);
              },
              [weakSink](std::exception_ptr error) {
                if (auto s = weakSink.lock()) s->addError(error);
              },
              [weakSink, weakMerge] {
                auto m = weakMerge.lock();
                auto s = weakSink.lock();
                if (m && s && --m->open == 0) s->close();
              }};
          merge->subscriptions.push_back(stream->listen(std::move(listener)));
        }
        // The sink keeps the merge (and so its subscriptions) alive.
        return [merge, sink] {
          auto subscriptions = std::move(merge->subscriptions);
          for (auto& subscription : subscriptions) subscription.cancel();
        };
      });
}

}  // namespace qv::tracking
