#include "tracking_linux_host_integration/loopback_socket.h"

#include <gio/gio.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/async/callback_guard.h"
#include "base/async/combinators.h"
#include "base/async/errors.h"
#include "base/process/gio_operation.h"
#include "tracking_contracts/errors.h"

namespace qv::tracking {
namespace {

using detail::GObjectPtr;

constexpr gsize kReadChunkBytes = 64 * 1024;

// What GIO's callbacks reach: it outlives the socket object until the last
// pending operation has called back.
struct Channel {
  GObjectPtr<GSocketConnection> connection;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  LoopbackSocket::Handlers handlers{};
  std::deque<std::string> writes{};
  bool writing = false;
  bool closed = false;

  // Ends the stream from GIO's side with the error, or the end of the
  // stream when `error` is empty. The handlers are taken out first: the
  // one called may close the socket, which drops them.
  void end(const std::optional<std::string>& error) {
    if (closed) return;
    closed = true;
    g_cancellable_cancel(cancellable.get());
    LoopbackSocket::Handlers taken = std::exchange(handlers, {});
    detail::runGuarded(
        [&] {
          if (error && taken.onError) taken.onError(*error);
          if (!error && taken.onClosed) taken.onClosed();
        },
        "loopback socket");
  }
};

using ChannelRef = std::shared_ptr<Channel>;

void readNext(const ChannelRef& channel);

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ChannelRef> holder(static_cast<ChannelRef*>(data));
  ChannelRef channel = *holder;
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (channel->closed) {
    if (bytes != nullptr) g_bytes_unref(bytes);
    g_clear_error(&error);
    return;
  }
  if (bytes == nullptr) {
    channel->end(detail::takeErrorMessage(error));
    return;
  }
  gsize size = 0;
  const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string copy(chunk != nullptr ? chunk : "", size);
  g_bytes_unref(bytes);
  if (size == 0) {
    channel->end(std::nullopt);
    return;
  }
  // A copy: the handler may close the socket, which drops the handlers.
  std::function<void(std::string_view)> onData = channel->handlers.onData;
  if (onData) detail::runGuarded([&] { onData(copy); }, "loopback socket");
  if (!channel->closed) readNext(channel);
}

void readNext(const ChannelRef& channel) {
  GInputStream* input = g_io_stream_get_input_stream(G_IO_STREAM(channel->connection.get()));
  g_input_stream_read_bytes_async(input, kReadChunkBytes, G_PRIORITY_DEFAULT, channel->cancellable.get(), &onRead,
                                  new ChannelRef(channel));
}

void writeNext(const ChannelRef& channel);

void onWritten(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ChannelRef> holder(static_cast<ChannelRef*>(data));
  ChannelRef channel = *holder;
  GError* error = nullptr;
  const gboolean written = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
  channel->writing = false;
  if (channel->closed) {
    g_clear_error(&error);
    return;
  }
  if (!written) {
    channel->end(detail::takeErrorMessage(error));
    return;
  }
  channel->writes.pop_front();
  writeNext(channel);
}

void writeNext(const ChannelRef& channel) {
  if (channel->writing || channel->writes.empty() || channel->closed) return;
  channel->writing = true;
  // The front string stays put until its write calls back: deque keeps
  // references to its elements across push_back.
  const std::string& bytes = channel->writes.front();
  GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(channel->connection.get()));
  g_output_stream_write_all_async(output, bytes.data(), bytes.size(), G_PRIORITY_DEFAULT, channel->cancellable.get(),
                                  &onWritten, new ChannelRef(channel));
}

class GioLoopbackSocket final : public LoopbackSocket {
 public:
  explicit GioLoopbackSocket(GObjectPtr<GSocketConnection> connection) : channel_(std::make_shared<Channel>()) {
    channel_->connection = std::move(connection);
  }
  ~GioLoopbackSocket() override { close(); }

  void listen(Handlers handlers) override {
    if (channel_->closed) return;
    channel_->handlers = std::move(handlers);
    readNext(channel_);
  }

  void write(std::string bytes) override {
    if (channel_->closed) throw StateError("loopback socket is not connected");
    channel_->writes.push_back(std::move(bytes));
    writeNext(channel_);
  }

  void close() override {
    if (!channel_->closed) {
      channel_->closed = true;
      channel_->handlers = {};
      g_cancellable_cancel(channel_->cancellable.get());
    }
    if (channel_->connection && !g_io_stream_is_closed(G_IO_STREAM(channel_->connection.get()))) {
      // Closing a socket does not block; pending operations see it cancelled.
      g_io_stream_close(G_IO_STREAM(channel_->connection.get()), nullptr, nullptr);
    }
  }

 private:
  ChannelRef channel_;
};

// A client that goes straight to the address: GIO would otherwise ask the
// desktop's proxy settings, which could route the secret's proofs elsewhere.
struct ConnectRequest {
  ConnectRequest() { g_socket_client_set_enable_proxy(client.get(), FALSE); }
  GObjectPtr<GSocketClient> client{g_socket_client_new()};
  GObjectPtr<GSocketAddress> address;
};

void startConnect(void* context, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  auto* request = static_cast<ConnectRequest*>(context);
  g_socket_client_connect_async(request->client.get(), G_SOCKET_CONNECTABLE(request->address.get()), cancellable,
                                callback, data);
}

std::shared_ptr<GSocketConnection> finishConnect(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  GSocketConnection* connection = g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &error);
  if (connection == nullptr) throw std::runtime_error(detail::takeErrorMessage(error));
  return std::shared_ptr<GSocketConnection>(connection, detail::GObjectUnref<GSocketConnection>());
}

Task<std::shared_ptr<GSocketConnection>> connectOnce(std::shared_ptr<ConnectRequest> request) {
  detail::GioOperation<std::shared_ptr<GSocketConnection>> operation(&startConnect, request.get(), &finishConnect,
                                                                     nullptr, request);
  std::shared_ptr<GSocketConnection> connection = co_await std::move(operation);
  co_return connection;
}

}  // namespace

Task<std::shared_ptr<LoopbackSocket>> connectLoopbackTcpSocket(std::string host, int port, Duration timeout) {
  auto request = std::make_shared<ConnectRequest>();
  GInetAddress* literal = g_inet_address_new_from_string(host.c_str());
  if (literal == nullptr || g_inet_address_get_family(literal) != G_SOCKET_FAMILY_IPV4) {
    if (literal != nullptr) g_object_unref(literal);
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  request->address.reset(g_inet_socket_address_new(literal, static_cast<guint16>(port)));
  g_object_unref(literal);
  std::shared_ptr<GSocketConnection> connection;
  try {
    Task<std::shared_ptr<GSocketConnection>> attempt = connectOnce(request);
    connection = co_await withTimeout(std::move(attempt), timeout);
  } catch (const TimeoutError&) {
    throw std::runtime_error("loopback connect timed out");
  }
  GObjectPtr<GSocketConnection> owned(G_SOCKET_CONNECTION(g_object_ref(connection.get())));
  co_return std::make_shared<GioLoopbackSocket>(std::move(owned));
}

}  // namespace qv::tracking
