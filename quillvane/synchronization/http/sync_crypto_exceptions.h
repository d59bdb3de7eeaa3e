// The refusals of sync for missing or unusable crypto keys. The retired-key
// refusal and the personal diagnostic are kinds of SyncMissingCryptoKey, so
// one handler takes them all; test the specific kinds first to tell them apart.
#pragma once

#include <string>
#include <string_view>

#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::sync {

class SyncMissingCryptoKeyException : public schema::NamedException {
 public:
  explicit SyncMissingCryptoKeyException(std::string message)
      : NamedException("SyncMissingCryptoKeyException", std::move(message)) {}

 protected:
  // For kinds whose text form is their own.
  SyncMissingCryptoKeyException(std::string message, std::string whatText)
      : NamedException("", std::move(message)), what_(std::move(whatText)) {}

 public:
  const char* what() const noexcept override { return what_.empty() ? NamedException::what() : what_.c_str(); }

 private:
  std::string what_;
};

// Its text form is the bare class name.
class RetiredDekUploadException : public SyncMissingCryptoKeyException {
 public:
  explicit RetiredDekUploadException(std::string message)
      : SyncMissingCryptoKeyException(std::move(message), "RetiredDekUploadException") {}
};

// The active data-key id could not be looked up; `guard` names the lookup.
class SyncActiveDekLookupException : public schema::NamedException {
 public:
  explicit SyncActiveDekLookupException(std::string guard)
      : NamedException("SyncActiveDekLookupException", "guard=" + guard), guard_(std::move(guard)) {}
  const std::string& guard() const { return guard_; }

 private:
  std::string guard_;
};

}  // namespace qv::sync
