// WatchedQuery<T>: a read that runs at once and again after every committed
// change of one of the tables it reads, each result mapped to a T and added
// to a replaying stream, unless it equals the latest value (a write that
// changed nothing a reader sees, such as an update that matched no row). Changes that arrive while a run is in flight cause
// exactly one more run afterwards. Runs are flows of their own: they never
// join a transaction or see soft-deleted rows because of the flow whose
// commit woke them. A failed run goes to errors(); the query keeps watching.
// Move-only; destroying it stops the watching. Must not outlive its database.
#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/async/context.h"
#include "base/async/detach.h"
#include "base/async/stream.h"
#include "crdt/query/query_database.h"
#include "crdt/query/statement_tables.h"

namespace qv::query {

template <class T>
class WatchedQuery {
 public:
  using Mapper = std::function<T(const sqlite::Rows&)>;

  // `tables` are the tables whose changes re-run the query; when empty, the
  // tables named in the statement's FROM clauses.
  WatchedQuery(QueryDatabase& database, std::string sql, sqlite::Args args, Mapper map,
               std::set<std::string> tables = {})
      : state_(std::make_shared<State>()) {
    state_->database = &database;
    state_->sql = std::move(sql);
    state_->args = std::move(args);
    state_->map = std::move(map);
    if (tables.empty()) {
      state_->tables = readTables(state_->sql);
    } else {
      for (const std::string& table : tables) state_->tables.insert(lowerTableName(table));
    }
    std::weak_ptr<State> weak = state_;
    state_->updates = database.tableUpdates().listen([weak](const std::set<std::string>& changed) {
      if (auto state = weak.lock(); state && touches(*state, changed)) trigger(state);
    });
    trigger(state_);
  }

  WatchedQuery(WatchedQuery&&) noexcept = default;
  WatchedQuery& operator=(WatchedQuery&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchedQuery(const WatchedQuery&) = delete;
  WatchedQuery& operator=(const WatchedQuery&) = delete;
  ~WatchedQuery() { stop(); }

  // The latest result at once when there is one, then every new result.
  Subscription listen(std::function<void(const T&)> onValue) { return state_->values.listen(std::move(onValue)); }
  BehaviorStream<T>& values() { return state_->values; }
  EventStream<std::exception_ptr>& errors() { return state_->errors; }
  const std::set<std::string>& tables() const { return state_->tables; }

 private:
  struct State {
    QueryDatabase* database = nullptr;
    std::string sql;
    sqlite::Args args;
    Mapper map;
    std::set<std::string> tables;
    BehaviorStream<T> values;
    EventStream<std::exception_ptr> errors;
    Subscription updates;
    bool running = false;
    bool dirty = false;
    bool stopped = false;
  };

  static bool touches(const State& state, const std::set<std::string>& changed) {
    for (const std::string& table : changed) {
      if (state.tables.contains(table)) return true;
    }
    return false;
  }

  static bool sameAsLatest(State& state, const T& value) {
    if constexpr (std::equality_comparable<T>) {
      return state.values.hasValue() && state.values.value() == value;
    } else {
      return false;
    }
  }

  static void trigger(const std::shared_ptr<State>& state) {
    if (state->stopped) return;
    if (state->running) {
      state->dirty = true;
      return;
    }
    state->running = true;
    // An empty context: the run is no part of the flow that woke it.
    ContextScope fresh{Context()};
    detach(refresh(state));
  }

  static Task<void> refresh(std::shared_ptr<State> state) {
    do {
      state->dirty = false;
      std::exception_ptr failure;
      std::optional<T> value;
      try {
        sqlite::Rows rows = co_await state->database->select(state->sql, state->args);
        if (!state->stopped) value.emplace(state->map(rows));
      } catch (...) {
        failure = std::current_exception();
      }
      if (state->stopped) break;
      if (failure) {
        state->errors.add(failure);
      } else if (!sameAsLatest(*state, *value)) {
        state->values.add(std::move(*value));
      }
    } while (state->dirty && !state->stopped);
    state->running = false;
  }

  void stop() {
    if (!state_) return;
    state_->stopped = true;
    state_->updates.cancel();
  }

  std::shared_ptr<State> state_;
};

}  // namespace qv::query
