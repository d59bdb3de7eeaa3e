// Refusals of the statement rewriting: statements the CRDT layer will not run
// because it cannot stamp them soundly. Nothing has run when they are thrown.
#pragma once

#include <stdexcept>
#include <string>

namespace qv::crdt {

// BEGIN or COMMIT outside transaction(), several statements in one call, an
// INSERT with several VALUES rows or without a column list, and the like.
class UnsupportedStatementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An INSERT source the rewriting does not know (DEFAULT VALUES).
class UnimplementedFeatureError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The statement refers to more positional arguments than the call gave, so
// the arguments the rewriting appends would be read in their place.
class StatementArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace qv::crdt
