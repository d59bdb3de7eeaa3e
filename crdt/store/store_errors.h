// Errors of the CRDT store beyond the clock's own (crdt/crdt_errors.h).
#pragma once

#include <stdexcept>
#include <string>

namespace qv::crdt {

// A commit failed and the ROLLBACK that followed failed too.
class TransactionRecoveryException : public std::runtime_error {
 public:
  TransactionRecoveryException(const std::string& commitError, const std::string& rollbackError);
};

// The store was used in a way its state does not allow: a merge into another
// store's transaction, a write beside an open transaction, use after close.
class CrdtStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A received changeset that does not fit this database: a table it does not
// replicate, a column the table lacks, a row without its key, a node id that
// is no UUID. Raised as the cause of a MergeError; nothing is written.
class InvalidChangesetError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace qv::crdt
