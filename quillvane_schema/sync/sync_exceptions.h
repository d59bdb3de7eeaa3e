// The errors of the sync container. The two sync exceptions print as
// "ClassName(message)"; FormatException is what the payload decoders (base64,
// gzip, UTF-8, JSON, base 32) raise for input they cannot read.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::schema {

// An exception whose what() is its class name followed by the message in
// parentheses; message() is the message alone.
class NamedException : public std::runtime_error {
 public:
  NamedException(std::string_view className, std::string message);
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The container has another schema version or layout.
class SyncCompatibilityException : public NamedException {
 public:
  explicit SyncCompatibilityException(std::string message)
      : NamedException("SyncCompatibilityException", std::move(message)) {}
};

// A sync document of the wrong form.
class SyncDataFormatException : public NamedException {
 public:
  explicit SyncDataFormatException(std::string message)
      : NamedException("SyncDataFormatException", std::move(message)) {}
};

// The shared-folder cipher failed: a wrong key, a broken padding, text that
// is not UTF-8 after decryption, or a key file that does not hold a key.
class SyncEncryptionException : public NamedException {
 public:
  explicit SyncEncryptionException(std::string message)
      : NamedException("SyncEncryptionException", std::move(message)) {}
};

// Input a decoder cannot read; what() is the decoder's message.
class FormatException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qv::schema
