#include "crdt/store/store_errors.h"

namespace qv::crdt {

TransactionRecoveryException::TransactionRecoveryException(const std::string& commitError,
                                                           const std::string& rollbackError)
    : std::runtime_error("Transaction failed with " + commitError + " and rollback failed with " + rollbackError) {}

}  // namespace qv::crdt
