// The secure storage plugin over the channel "quillvane/secure_storage": a
// key-value store of texts in the desktop Secret Service, one item per key
// under one schema. Every call goes through libsecret's asynchronous API, so
// the loop never waits on the keyring, and through one service object with
// one session for the plugin; a missing key reads as null.
//
// A locked keyring never passes for an empty one: before each call the items
// it touches (and, for write, the default collection) are unlocked, which
// prompts the user. A refused prompt fails the call with
// "KeyringUnlockCancelled"; items still locked afterwards with
// "KeyringLocked". An item's attributes can be searched while it is locked,
// so a key that is not there is known to be absent without a prompt.
//
// Methods: read {key} → text or null; containsKey {key} → bool; write {key,
// value}; delete {key} (a missing key is not an error); readAll → {key: text}
// of every item of the schema. Errors: see secure_storage_errors.h, and
// "InvalidArgument".
//
// On a view, the service and its session are opened once the view has drawn
// its first frame, while the application library loads; nothing is asked of
// the keyring then, and nothing reported.
#include "plugins/secure_storage/secure_storage_plugin.h"

// The D-Bus path calls tell locked items from missing ones; the item objects'
// own Locked property is not kept current by every keyring.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/channel.h"
#include "plugins/secure_storage/secure_storage_errors.h"

namespace qv::plugins::secure_storage {
namespace {

using engine::MethodResponder;
using engine::Value;

constexpr char kChannelName[] = "quillvane/secure_storage";
constexpr char kKeyAttribute[] = "key";
// Below GTK's layout and paint, and ahead of the engine view's load of the
// application library after a frame (GDK_PRIORITY_REDRAW + 10): GIO's
// asynchronous set-up starts a pool thread, which is better made before that
// load than during it.
constexpr int kAfterFramePriority = GDK_PRIORITY_REDRAW + 5;

const SecretSchema* schema() {
  static const SecretSchema value = {
      "app.quillvane.Tracker.secrets",
      SECRET_SCHEMA_NONE,
      {{kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// The attribute table of one key, or of the whole schema when empty.
GHashTable* attributesFor(const std::string* key) {
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  if (key != nullptr) g_hash_table_insert(attributes, g_strdup(kKeyAttribute), g_strdup(key->c_str()));
  return attributes;
}

std::string textOf(SecretValue* value) {
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  return std::string(data, length);
}

// The plugin's one connection to the Secret Service, with its session. Asked
// for by several calls at once, libsecret would open a session for each,
// every one a Diffie-Hellman exchange on the loop's thread; so the first call
// opens it and the others wait for that. A failure is handed to every waiting
// call, and the next call tries again.
//
// The service can also be opened ahead of the first call (warmUp), while the
// loop has nothing else to do. That early opening reports nothing: when it
// fails, the calls waiting for it open the service afresh, and a service
// opened early whose provider has changed by its first use is opened again,
// so every call meets what it would have met opening the service itself.
class SharedService {
 public:
  using Ready = std::function<void(SecretService*, GError*)>;

  ~SharedService() {
    if (service_ != nullptr) g_object_unref(service_);
  }

  static void get(const std::shared_ptr<SharedService>& self, GCancellable* cancellable, Ready ready) {
    self->dropIfProviderChanged();
    if (self->service_ != nullptr) {
      ready(self->service_, nullptr);
      return;
    }
    self->waiting_.push_back(std::move(ready));
    if (!self->opening_) open(self, cancellable);
  }

  // Only a provider that already runs is opened: looking the service up
  // would otherwise ask the bus to start one, which is for the readiness
  // check to do.
  static void warmUp(const std::shared_ptr<SharedService>& self, GCancellable* cancellable) {
    if (self->service_ != nullptr || self->opening_) return;
    self->opening_ = true;
    self->warming_ = true;
    g_bus_get(G_BUS_TYPE_SESSION, cancellable, &SharedService::onBus, new Holder{self, cancellable});
  }

 private:
  struct Holder {
    std::shared_ptr<SharedService> self;
    GCancellable* cancellable;
  };

  static void open(const std::shared_ptr<SharedService>& self, GCancellable* cancellable) {
    self->opening_ = true;
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, &SharedService::onService,
                       new Holder{self, cancellable});
  }

  // The name libsecret talks to.
  static const char* serviceName() {
    const char* name = g_getenv("SECRET_SERVICE_BUS_NAME");
    return name != nullptr ? name : "org.freedesktop.secrets";
  }

  static void onBus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (bus == nullptr) {
      endWarmUp(*holder);
      return;
    }
    GCancellable* cancellable = holder->cancellable;
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", g_variant_new("(s)", serviceName()), G_VARIANT_TYPE("(s)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &SharedService::onOwner, holder.release());
    g_object_unref(bus);
  }

  static void onOwner(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
    GVariant* owner = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    if (owner == nullptr) {
      endWarmUp(*holder);
      return;
    }
    g_variant_unref(owner);
    GCancellable* cancellable = holder->cancellable;
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, &SharedService::onService, holder.release());
  }

  // No service from the early opening: the calls that came meanwhile open it
  // as they would have without it.
  static void endWarmUp(const Holder& holder) {
    SharedService& self = *holder.self;
    self.warming_ = false;
    self.opening_ = false;
    if (self.waiting_.empty()) return;
    if (!g_cancellable_is_cancelled(holder.cancellable)) {
      open(holder.self, holder.cancellable);
      return;
    }
    GError* cancelled = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "The plugin is gone.");
    self.answer(nullptr, cancelled);
  }

  static void onService(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
    SharedService& self = *holder->self;
    GError* error = nullptr;
    SecretService* service = secret_service_get_finish(result, &error);
    if (error != nullptr && self.warming_) {
      g_error_free(error);
      endWarmUp(*holder);
      return;
    }
    self.opening_ = false;
    const bool early = std::exchange(self.warming_, false) && self.waiting_.empty();
    if (error == nullptr) {
      self.service_ = service;
      if (early) self.rememberProvider();
    }
    self.answer(service, error);
  }

  // Takes the error.
  void answer(SecretService* service, GError* error) {
    std::vector<Ready> waiting;
    waiting.swap(waiting_);
    for (Ready& ready : waiting) ready(service, error != nullptr ? g_error_copy(error) : nullptr);
    if (error != nullptr) g_error_free(error);
  }

  void rememberProvider() {
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service_));
    // None left by now: the first call opens the service again.
    early_provider_ = owner != nullptr ? owner : "";
    g_free(owner);
  }

  // At the first use of a service opened early: its session belongs to the
  // provider that ran then.
  void dropIfProviderChanged() {
    if (!early_provider_ || service_ == nullptr) return;
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service_));
    const bool same = owner != nullptr && *early_provider_ == owner;
    g_free(owner);
    early_provider_.reset();
    if (same) return;
    g_object_unref(std::exchange(service_, nullptr));
    // libsecret hands out its cached service until it is let go.
    secret_service_disconnect();
  }

  SecretService* service_ = nullptr;
  std::vector<Ready> waiting_;
  bool opening_ = false;
  bool warming_ = false;
  std::optional<std::string> early_provider_;
};

// One call in flight. The plugin's cancellable tells the callback that the
// plugin is gone, so it touches nothing but its own state.
struct Operation {
  Operation(MethodResponder responder, GCancellable* cancellable, std::shared_ptr<SharedService> shared)
      : responder(std::move(responder)),
        cancellable(G_CANCELLABLE(g_object_ref(cancellable))),
        shared_service(std::move(shared)) {}
  ~Operation() {
    if (service != nullptr) g_object_unref(service);
    g_object_unref(cancellable);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Answers with the error's code, unless the plugin itself cancelled.
  void fail(GError* error) {
    if (!g_cancellable_is_cancelled(cancellable)) {
      StorageFailure failure = classifyStorageError(error);
      responder.error(failure.code, failure.message,
                      Value{{"domain", g_quark_to_string(error->domain)}, {"code", error->code}});
    }
    g_error_free(error);
  }
  void failLocked() {
    if (!g_cancellable_is_cancelled(cancellable)) {
      responder.error(kKeyringLocked, "The keyring is locked, so its secrets cannot be used.");
    }
  }
  void failUnlockCancelled() {
    if (!g_cancellable_is_cancelled(cancellable)) {
      responder.error(kKeyringUnlockCancelled, "Unlocking the keyring was cancelled.");
    }
  }

  MethodResponder responder;
  GCancellable* cancellable;
  std::shared_ptr<SharedService> shared_service;
  SecretService* service = nullptr;
  bool contains_only = false;
  // What the search before the call found: the key's unlocked items, and
  // whether some were locked (and so unlocked by a prompt since).
  std::vector<std::string> unlocked_paths;
  bool had_locked = false;
};

using Step = std::function<void(std::shared_ptr<Operation>)>;

// One asynchronous step's callback data: the operation and what follows.
struct Pending {
  std::shared_ptr<Operation> operation;
  Step then;
};

// The attribute table of one key, or of the whole schema when empty.
GHashTable* attributesOf(const std::string& key) { return attributesFor(key.empty() ? nullptr : &key); }

// Runs `then` once nothing the call touches is locked: the locked items of
// `key` (every item of the schema when empty) and, with `collection`, the
// default collection are unlocked first, prompting the user.
class Unlocking {
 public:
  static void run(std::shared_ptr<Operation> operation, std::string key, bool collection, Step then) {
    auto* state = new Unlocking{std::move(operation), std::move(key), collection, std::move(then), {}};
    SharedService::get(state->operation->shared_service, state->operation->cancellable,
                       [state](SecretService* service, GError* error) { onService(state, service, error); });
  }

  // After an empty answer: whether the key's items (all of the schema when
  // empty) are still there but locked, which makes the answer unknown.
  static void checkLocked(std::shared_ptr<Operation> operation, std::string key,
                          std::function<void(std::shared_ptr<Operation>, bool)> then) {
    auto* state = new Unlocking{std::move(operation), std::move(key), false, {}, {}};
    state->locked_then = std::move(then);
    search(state, &Unlocking::onChecked);
  }

 private:
  Unlocking(std::shared_ptr<Operation> operation, std::string key, bool collection, Step then,
            std::function<void(std::shared_ptr<Operation>, bool)> locked_then)
      : operation(std::move(operation)), key(std::move(key)), collection(collection), then(std::move(then)),
        locked_then(std::move(locked_then)) {}

  static void search(Unlocking* state, GAsyncReadyCallback callback) {
    GHashTable* attributes = attributesOf(state->key);
    secret_service_search_for_dbus_paths(state->operation->service, schema(), attributes,
                                         state->operation->cancellable, callback, state);
    g_hash_table_unref(attributes);
  }

  static void onService(Unlocking* raw, SecretService* service, GError* error) {
    std::unique_ptr<Unlocking> state(raw);
    if (error != nullptr) {
      state->operation->fail(error);
      return;
    }
    state->operation->service = SECRET_SERVICE(g_object_ref(service));
    search(state.release(), &Unlocking::onSearched);
  }

  // The locked items a search found, added to `paths`; false (and the call
  // answered) when the search failed.
  static bool takeLocked(Unlocking& state, GAsyncResult* result, std::vector<std::string>& paths,
                         std::vector<std::string>* unlockedPaths = nullptr) {
    GError* error = nullptr;
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    secret_service_search_for_dbus_paths_finish(state.operation->service, result, &unlocked, &locked, &error);
    if (error != nullptr) {
      state.operation->fail(error);
      return false;
    }
    for (gchar** path = locked; path != nullptr && *path != nullptr; ++path) paths.emplace_back(*path);
    if (unlockedPaths != nullptr) {
      for (gchar** path = unlocked; path != nullptr && *path != nullptr; ++path) unlockedPaths->emplace_back(*path);
    }
    g_strfreev(unlocked);
    g_strfreev(locked);
    return true;
  }

  static void onSearched(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Unlocking> state(static_cast<Unlocking*>(data));
    if (!takeLocked(*state, result, state->paths, &state->operation->unlocked_paths)) return;
    state->operation->had_locked = !state->paths.empty();
    if (!state->collection) {
      unlock(std::move(state));
      return;
    }
    Unlocking* raw = state.release();
    secret_service_read_alias_dbus_path(raw->operation->service, "default", raw->operation->cancellable,
                                        &Unlocking::onAlias, raw);
  }

  static void onAlias(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Unlocking> state(static_cast<Unlocking*>(data));
    GError* error = nullptr;
    gchar* path = secret_service_read_alias_dbus_path_finish(state->operation->service, result, &error);
    if (error != nullptr) {
      state->operation->fail(error);
      return;
    }
    // An unlocked collection is answered at once, without a prompt.
    if (path != nullptr) state->paths.emplace_back(path);
    g_free(path);
    unlock(std::move(state));
  }

  static void unlock(std::unique_ptr<Unlocking> state) {
    if (state->paths.empty()) {
      state->then(std::move(state->operation));
      return;
    }
    std::vector<const gchar*> paths;
    for (const std::string& path : state->paths) paths.push_back(path.c_str());
    paths.push_back(nullptr);
    Unlocking* raw = state.release();
    secret_service_unlock_dbus_paths(raw->operation->service, paths.data(), raw->operation->cancellable,
                                     &Unlocking::onUnlocked, raw);
  }

  static void onUnlocked(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Unlocking> state(static_cast<Unlocking*>(data));
    GError* error = nullptr;
    gint unlocked = secret_service_unlock_dbus_paths_finish(state->operation->service, result, nullptr, &error);
    if (error != nullptr) {
      state->operation->fail(error);
    } else if (unlocked <= 0) {
      // A dismissed prompt (and one the keyring could not show) unlocks nothing.
      state->operation->failUnlockCancelled();
    } else if (static_cast<std::size_t>(unlocked) < state->paths.size()) {
      state->operation->failLocked();
    } else {
      state->then(std::move(state->operation));
    }
  }

  static void onChecked(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Unlocking> state(static_cast<Unlocking*>(data));
    std::vector<std::string> locked;
    if (!takeLocked(*state, result, locked)) return;
    state->locked_then(std::move(state->operation), !locked.empty());
  }

  std::shared_ptr<Operation> operation;
  std::string key;
  bool collection;
  Step then;
  std::function<void(std::shared_ptr<Operation>, bool)> locked_then;
  std::vector<std::string> paths;
};

// readAll: the search, then each found item's secret.
struct ReadAllOperation : Operation {
  using Operation::Operation;

  struct Entry {
    std::uint64_t modified = 0;
    std::string value;
  };

  void take(const std::string& key, std::uint64_t modified, std::string value) {
    auto found = entries.find(key);
    // Duplicates of one key (left by other writers) resolve to the newest.
    if (found == entries.end() || found->second.modified <= modified) entries[key] = Entry{modified, std::move(value)};
  }

  void finishIfDone() {
    if (remaining > 0 || answered) return;
    answered = true;
    Value all = Value::object();
    for (auto& [key, entry] : entries) all[key] = std::move(entry.value);
    responder.success(std::move(all));
  }

  std::map<std::string, Entry> entries;
  int remaining = 0;
  bool answered = false;
  int searches = 0;
};

constexpr int kReadAllSearches = 8;

// An item deleted by another writer between the search and the read of its
// secret: a keyring answers "no such object" or, as gnome-keyring does,
// "unknown method".
bool vanished(const GError* error) {
  return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

struct Retrieval {
  std::shared_ptr<ReadAllOperation> operation;
  std::string key;
  std::uint64_t modified;
};

class SecureStoragePlugin final : public engine::Plugin {
 public:
  explicit SecureStoragePlugin(engine::PluginRegistrar& registrar)
      : channel_(registrar.messenger(), kChannelName, engine::ChannelSide::Platform),
        cancellable_(g_cancellable_new()),
        view_(registrar.view()) {
    channel_.setMethodCallHandler(
        [this](const engine::MethodCall& call, MethodResponder responder) { handle(call, std::move(responder)); });
    if (view_ != nullptr) draw_handler_ = g_signal_connect(view_, "draw", G_CALLBACK(onViewDrawn), this);
  }

  ~SecureStoragePlugin() override {
    if (draw_handler_ != 0) g_signal_handler_disconnect(view_, draw_handler_);
    if (warm_source_ != 0) g_source_remove(warm_source_);
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }

 private:
  // The application library loads after the window's first frame, and the
  // loop waits for it idle: the service is opened then, so the first call
  // finds its session ready. Not before that frame, whose paint the replies
  // would hold up.
  static gboolean onViewDrawn(GtkWidget* view, cairo_t*, gpointer data) {
    auto* self = static_cast<SecureStoragePlugin*>(data);
    g_signal_handler_disconnect(view, std::exchange(self->draw_handler_, 0));
    self->warm_source_ = g_idle_add_full(kAfterFramePriority, &SecureStoragePlugin::onFrameDone, self, nullptr);
    return FALSE;
  }

  static gboolean onFrameDone(gpointer data) {
    auto* self = static_cast<SecureStoragePlugin*>(data);
    self->warm_source_ = 0;
    SharedService::warmUp(self->service_, self->cancellable_);
    return G_SOURCE_REMOVE;
  }

  void handle(const engine::MethodCall& call, MethodResponder responder) {
    const Value& arguments = call.arguments;
    if (call.method == "readAll") {
      readAll(std::move(responder));
      return;
    }
    if (call.method != "read" && call.method != "containsKey" && call.method != "write" && call.method != "delete") {
      responder.notImplemented();
      return;
    }
    if (!arguments.is_object() || !arguments.contains("key") || !arguments["key"].is_string() ||
        arguments["key"].get_ref<const std::string&>().empty()) {
      responder.error("InvalidArgument", "The argument \"key\" must be a non-empty string.");
      return;
    }
    const std::string& key = arguments["key"].get_ref<const std::string&>();
    if (call.method == "write") {
      if (!arguments.contains("value") || !arguments["value"].is_string()) {
        responder.error("InvalidArgument", "The argument \"value\" must be a string.");
        return;
      }
      write(key, arguments["value"].get_ref<const std::string&>(), std::move(responder));
    } else if (call.method == "delete") {
      remove(key, std::move(responder));
    } else {
      read(key, call.method == "containsKey", std::move(responder));
    }
  }

  // A read answers from the search that looked for locked items when that
  // found none: no item is absent, and the first one's secret is the value.
  // After an unlock, and when the found item is gone or locked again by the
  // time its secret is asked for, the key is looked up afresh.
  void read(const std::string& key, bool contains_only, MethodResponder responder) {
    auto operation = std::make_shared<Operation>(std::move(responder), cancellable_, service_);
    operation->contains_only = contains_only;
    Unlocking::run(std::move(operation), key, false, [key](std::shared_ptr<Operation> unlocked) {
      if (unlocked->had_locked) {
        lookUp(std::move(unlocked), key);
        return;
      }
      if (unlocked->unlocked_paths.empty()) {
        unlocked->responder.success(unlocked->contains_only ? Value(false) : Value(nullptr));
        return;
      }
      if (unlocked->contains_only) {
        unlocked->responder.success(Value(true));
        return;
      }
      const std::string path = unlocked->unlocked_paths.front();
      secret_service_get_secret_for_dbus_path(
          unlocked->service, path.c_str(), unlocked->cancellable, onFoundSecret,
          new Pending{unlocked, [key](std::shared_ptr<Operation> operation) { lookUp(std::move(operation), key); }});
    });
  }

  static void lookUp(std::shared_ptr<Operation> operation, const std::string& key) {
    GHashTable* attributes = attributesFor(&key);
    Value absent = operation->contains_only ? Value(false) : Value(nullptr);
    SecretService* service = operation->service;
    GCancellable* cancellable = operation->cancellable;
    secret_service_lookup(service, schema(), attributes, cancellable, onLookup,
                          new Pending{std::move(operation), answerUnlessLocked(key, std::move(absent))});
    g_hash_table_unref(attributes);
  }

  static void onFoundSecret(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    Operation& operation = *pending->operation;
    GError* error = nullptr;
    SecretValue* value = secret_service_get_secret_for_dbus_path_finish(operation.service, result, &error);
    if (error != nullptr || value == nullptr) {
      // Deleted or locked since the search, or the keyring refused: the
      // fresh lookup answers, and reports what stands then.
      if (error != nullptr) g_error_free(error);
      pending->then(std::move(pending->operation));
      return;
    }
    operation.responder.success(Value(textOf(value)));
    secret_value_unref(value);
  }

  // What follows a lookup or clear that found nothing: `answer` (absent, or
  // nothing to delete), unless the key's item was locked again meanwhile.
  static Step answerUnlessLocked(std::string key, Value answer) {
    return [key, answer](std::shared_ptr<Operation> operation) {
      Unlocking::checkLocked(operation, key, [answer](std::shared_ptr<Operation> checked, bool locked) {
        if (locked) {
          checked->failLocked();
        } else {
          checked->responder.success(answer);
        }
      });
    };
  }

  static void onLookup(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    Operation& operation = *pending->operation;
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_finish(operation.service, result, &error);
    if (error != nullptr) {
      operation.fail(error);
      return;
    }
    if (value == nullptr) {
      pending->then(std::move(pending->operation));
      return;
    }
    operation.responder.success(operation.contains_only ? Value(true) : Value(textOf(value)));
    secret_value_unref(value);
  }

  void write(const std::string& key, const std::string& text, MethodResponder responder) {
    auto operation = std::make_shared<Operation>(std::move(responder), cancellable_, service_);
    Unlocking::run(std::move(operation), key, true, [key, text](std::shared_ptr<Operation> unlocked) {
      GHashTable* attributes = attributesFor(&key);
      SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
      std::string label = "Quillvane: " + key;
      secret_service_store(unlocked->service, schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                           unlocked->cancellable, onStored, new Pending{unlocked, {}});
      secret_value_unref(value);
      g_hash_table_unref(attributes);
    });
  }

  static void onStored(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    Operation& operation = *pending->operation;
    GError* error = nullptr;
    if (secret_service_store_finish(operation.service, result, &error)) {
      operation.responder.success();
    } else if (error != nullptr) {
      operation.fail(error);
    } else {
      // A dismissed unlock prompt ends the store without an error.
      operation.failUnlockCancelled();
    }
  }

  void remove(const std::string& key, MethodResponder responder) {
    auto operation = std::make_shared<Operation>(std::move(responder), cancellable_, service_);
    Unlocking::run(std::move(operation), key, false, [key](std::shared_ptr<Operation> unlocked) {
      GHashTable* attributes = attributesFor(&key);
      secret_service_clear(unlocked->service, schema(), attributes, unlocked->cancellable, onCleared,
                           new Pending{unlocked, answerUnlessLocked(key, nullptr)});
      g_hash_table_unref(attributes);
    });
  }

  // Deleting a key that is not there is not an error; one whose item is
  // locked is not deleted.
  static void onCleared(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    secret_service_clear_finish(pending->operation->service, result, &error);
    if (error != nullptr) {
      pending->operation->fail(error);
      return;
    }
    // libsecret skips locked items silently, so a clear says nothing until checked.
    pending->then(std::move(pending->operation));
  }

  void readAll(MethodResponder responder) {
    auto operation = std::make_shared<ReadAllOperation>(std::move(responder), cancellable_, service_);
    Unlocking::run(operation, "", false, [operation](std::shared_ptr<Operation>) {
      search(new std::shared_ptr<ReadAllOperation>(operation));
    });
  }

  static void search(std::shared_ptr<ReadAllOperation>* holder) {
    ReadAllOperation& operation = **holder;
    operation.searches += 1;
    GHashTable* attributes = attributesFor(nullptr);
    // Secrets are read item by item: a bulk read fails whole when one item
    // is deleted meanwhile.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    secret_service_search(operation.service, schema(), attributes, flags, operation.cancellable, onSearched, holder);
    g_hash_table_unref(attributes);
  }

  // Whether the search tripped over an item deleted meanwhile and may run again.
  static bool searchAgain(const std::shared_ptr<ReadAllOperation>& operation, GError* error) {
    if (!vanished(error) || operation->searches >= kReadAllSearches ||
        g_cancellable_is_cancelled(operation->cancellable)) {
      return false;
    }
    g_error_free(error);
    search(new std::shared_ptr<ReadAllOperation>(operation));
    return true;
  }

  // Another writer may delete an item while it is read: the search then runs
  // again, and an item gone before its secret was read is left out, as it is
  // deleted; so the answer is every key as it stands.
  static void onSearched(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<ReadAllOperation>> holder(static_cast<std::shared_ptr<ReadAllOperation>*>(data));
    std::shared_ptr<ReadAllOperation> operation = *holder;
    GError* error = nullptr;
    GList* found = secret_service_search_finish(operation->service, result, &error);
    if (error != nullptr) {
      if (!searchAgain(operation, error)) operation->fail(error);
      return;
    }
    for (GList* link = found; link != nullptr; link = link->next) collect(operation, SECRET_RETRIEVABLE(link->data));
    g_list_free_full(found, g_object_unref);
    operation->finishIfDone();
  }

  // Takes the item's loaded secret, or fetches it when the backend did not
  // load it with the search.
  static void collect(const std::shared_ptr<ReadAllOperation>& operation, SecretRetrievable* item) {
    GHashTable* attributes = secret_retrievable_get_attributes(item);
    const auto* key = static_cast<const char*>(g_hash_table_lookup(attributes, kKeyAttribute));
    std::string name = key != nullptr ? key : "";
    g_hash_table_unref(attributes);
    if (name.empty()) return;
    std::uint64_t modified = secret_retrievable_get_modified(item);
    if (SECRET_IS_ITEM(item)) {
      SecretValue* value = secret_item_get_secret(SECRET_ITEM(item));
      if (value != nullptr) {
        operation->take(name, modified, textOf(value));
        secret_value_unref(value);
        return;
      }
    }
    operation->remaining += 1;
    secret_retrievable_retrieve_secret(item, operation->cancellable, onRetrieved,
                                       new Retrieval{operation, name, modified});
  }

  static void onRetrieved(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Retrieval> retrieval(static_cast<Retrieval*>(data));
    ReadAllOperation& operation = *retrieval->operation;
    operation.remaining -= 1;
    GError* error = nullptr;
    SecretValue* value = secret_retrievable_retrieve_secret_finish(SECRET_RETRIEVABLE(source), result, &error);
    if (error != nullptr && vanished(error)) {
      g_error_free(error);
    } else if (error != nullptr) {
      if (!operation.answered) {
        operation.answered = true;
        operation.fail(error);
      } else {
        g_error_free(error);
      }
      return;
    }
    if (value != nullptr) {
      operation.take(retrieval->key, retrieval->modified, textOf(value));
      secret_value_unref(value);
    }
    operation.finishIfDone();
  }

  engine::MethodChannel channel_;
  GCancellable* cancellable_;
  std::shared_ptr<SharedService> service_ = std::make_shared<SharedService>();
  GtkWidget* view_;
  gulong draw_handler_ = 0;
  guint warm_source_ = 0;
};

}  // namespace
}  // namespace qv::plugins::secure_storage

void secure_storage_plugin_register_with_registrar(qv::engine::PluginRegistrar* registrar) {
  registrar->addPlugin(std::make_unique<qv::plugins::secure_storage::SecureStoragePlugin>(*registrar));
}
