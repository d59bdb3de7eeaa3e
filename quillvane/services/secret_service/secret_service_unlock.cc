#include "quillvane/services/secret_service/secret_service_unlock.h"

#include <exception>
#include <optional>
#include <utility>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "quillvane/services/secret_service/secret_service_errors.h"
#include "quillvane/services/secret_service/secret_service_names.h"

namespace qv::secret_service {
namespace {

using Protocol = LinuxSecretServiceProtocolException;

std::string objectPathOf(const Variant& path) { return g_variant_get_string(path.get(), nullptr); }

bool listContains(const Variant& paths, const std::string& wanted) {
  const std::size_t count = g_variant_n_children(paths.get());
  for (std::size_t i = 0; i < count; ++i) {
    if (objectPathOf(paths.child(i)) == wanted) return true;
  }
  return false;
}

Variant stringArgument(const char* text) { return Variant::adopt(g_variant_new("(s)", text)); }

Task<void> dismissUnobserved(std::shared_ptr<DBusClient> client, DBusMethodCall call) {
  co_await client->call(std::move(call));
}

// One unlock exchange. State the clean-up needs (the prompt, the signal
// subscription) lives here rather than in run()'s frame, because a time-out
// cancels run() wherever it waits.
class UnlockAttempt {
 public:
  explicit UnlockAttempt(std::shared_ptr<DBusClient> client)
      : client_(std::move(client)), signal_(std::make_shared<SignalState>()) {}

  // Without dispose() (the waiting task itself was cancelled) the prompt is
  // still dismissed, without waiting for the answer.
  ~UnlockAttempt() {
    if (!disposed_ && promptNeedsDismiss()) {
      detach(dismissUnobserved(client_, dismissCall()), [](std::exception_ptr) {});
    }
    unsubscribe();
  }

  UnlockAttempt(const UnlockAttempt&) = delete;
  UnlockAttempt& operator=(const UnlockAttempt&) = delete;

  Task<void> run() {
    // Addressed to the well-known name, so the bus starts the service if needed.
    co_await client_->call(serviceCall(kSecretServiceName, "ReadAlias", stringArgument("default")));
    checkActive();
    std::optional<std::string> owner = co_await nameOwner(*client_, kSecretServiceName);
    checkActive();
    if (!owner) throw Protocol("Secret Service disappeared before the unlock exchange.");
    owner_ = *owner;

    const std::string collection = co_await readDefaultAlias();
    if (collection == kNoObject) {
      throw LinuxSecretServiceSetupException(LinuxSecretServiceSetupProblem::missingDefaultCollection);
    }
    co_await readLocked(collection);
    co_await requestUnlock(collection);
    if (co_await readLocked(collection)) {
      throw LinuxSecretServiceSetupException(LinuxSecretServiceSetupProblem::locked);
    }
  }

  void deactivate() { signal_->active = false; }

  Task<void> dispose() {
    disposed_ = true;
    if (promptNeedsDismiss()) {
      try {
        co_await withTimeout(client_->call(dismissCall()), kCleanupCallLimit);
      } catch (...) {
        // Best effort: the prompt may be gone already.
      }
    }
    // Unsubscribing is local to the connection, so nothing is waited for.
    unsubscribe();
  }

 private:
  struct SignalState {
    bool active = true;
    Completer<Variant> completed;
  };

  void checkActive() const {
    if (!signal_->active) throw TimeoutError("Desktop keyring unlock expired.");
  }

  DBusMethodCall serviceCall(std::string destination, const char* member, Variant arguments) const {
    return {std::move(destination), kSecretServicePath, kServiceInterface, member, std::move(arguments)};
  }

  Task<std::string> readDefaultAlias() {
    Variant reply = co_await client_->call(serviceCall(owner_, "ReadAlias", stringArgument("default")));
    checkActive();
    if (!reply.hasType("(o)")) throw Protocol("ReadAlias returned an invalid result type.");
    co_return objectPathOf(reply.child(0));
  }

  Task<bool> readLocked(const std::string& collection) {
    Variant locked = co_await getProperty(*client_, owner_, collection, kCollectionInterface, "Locked");
    checkActive();
    if (!locked.hasType("b")) throw Protocol("The collection's Locked property is not a boolean.");
    co_return g_variant_get_boolean(locked.get()) != FALSE;
  }

  Task<void> requestUnlock(const std::string& collection) {
    const char* objects[] = {collection.c_str()};
    Variant arguments = Variant::adopt(g_variant_new("(@ao)", g_variant_new_objv(objects, 1)));
    Variant reply = co_await client_->call(serviceCall(owner_, "Unlock", std::move(arguments)));
    checkActive();
    if (!reply.hasType("(aoo)")) throw Protocol("Unlock returned an invalid result type.");
    const std::string prompt = objectPathOf(reply.child(1));
    if (prompt == kNoObject) {
      if (!listContains(reply.child(0), collection)) throw Protocol("Unlock did not identify the requested collection.");
      co_return;
    }
    co_await completePrompt(prompt, collection);
  }

  Task<void> completePrompt(const std::string& prompt, const std::string& collection) {
    prompt_ = prompt;
    // Subscribed before Prompt is called, so a quick answer is not missed.
    std::shared_ptr<SignalState> state = signal_;
    subscription_ = client_->subscribeSignal({owner_, kPromptInterface, "Completed", prompt},
                                             [state](const Variant& parameters) {
                                               if (!state->active || state->completed.isCompleted()) return;
                                               if (!parameters.hasType("(bv)")) return;
                                               state->completed.complete(parameters);
                                             });
    DBusMethodCall show{owner_, prompt, kPromptInterface, "Prompt", stringArgument("")};
    co_await client_->call(std::move(show));
    checkActive();
    Variant completed = co_await signal_->completed.future();
    checkActive();
    promptCompleted_ = true;
    if (g_variant_get_boolean(completed.child(0).get()) != FALSE) throw LinuxSecretServiceUnlockCancelled();
    validateUnlockPromptResult(completed, collection);
  }

  bool promptNeedsDismiss() const { return prompt_.has_value() && !promptCompleted_; }

  DBusMethodCall dismissCall() const { return {owner_, *prompt_, kPromptInterface, "Dismiss", Variant()}; }

  void unsubscribe() {
    if (!subscription_) return;
    client_->unsubscribeSignal(*subscription_);
    subscription_.reset();
  }

  std::shared_ptr<DBusClient> client_;
  std::shared_ptr<SignalState> signal_;
  std::string owner_;
  std::optional<std::string> prompt_;
  std::optional<DBusClient::SubscriptionId> subscription_;
  bool promptCompleted_ = false;
  bool disposed_ = false;
};

Task<bool> runToEnd(UnlockAttempt& attempt) {
  co_await attempt.run();
  co_return true;
}

Task<bool> expireAfter(Duration limit) {
  co_await sleepFor(limit);
  co_return false;
}

}  // namespace

Task<void> unlockLinuxSecretService(std::shared_ptr<DBusClient> client, Duration limit) {
  UnlockAttempt attempt(std::move(client));
  std::exception_ptr failure;
  bool finished = true;
  try {
    AnyResult<bool> first = co_await whenAny(runToEnd(attempt), expireAfter(limit));
    finished = first.value;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!finished) attempt.deactivate();
  co_await attempt.dispose();
  if (failure) std::rethrow_exception(failure);
  if (!finished) throw ReadinessTimeoutError("Desktop keyring unlock did not finish.", limit);
}

void validateUnlockPromptResult(const Variant& completed, const std::string& collectionPath) {
  Variant result = completed.child(1).unboxed();
  bool named = false;
  if (result.hasType("o")) {
    named = objectPathOf(result) == collectionPath;
  } else if (result.hasType("ao")) {
    named = listContains(result, collectionPath);
  } else {
    throw Protocol("Unlock prompt returned an invalid result type.");
  }
  if (!named) throw Protocol("Unlock prompt did not identify the requested collection.");
}

}  // namespace qv::secret_service
