// EpochEntity: an Epoch as the application sees it, before it is stored or
// after it was read: no id until saved, no end while it runs, the note as
// `body`. An encrypted entity as stored carries empty title, body and
// category beside its payload; the plaintext ones come from decryption.
#pragma once

#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/time/instant.h"

namespace qv::schema {

struct EpochEntity {
  std::optional<std::string> id = {};
  Instant start = SystemClock::instance().now();
  std::optional<Instant> end = {};
  std::string title = {};
  std::string body = {};
  std::string category = {};
  std::optional<std::string> projectKey = {};
  std::optional<std::string> projectKeyCanonical = {};
  std::string userId = {};
  bool isEncrypted = false;
  std::optional<std::string> encryptedPayload = {};
  std::optional<std::string> dekId = {};
  std::optional<std::string> payloadHash = {};
  std::string visibility = "private";
  std::optional<std::string> workspaceId = {};
  std::optional<bool> isBillable = {};  // none: automatic from the project default

  friend bool operator==(const EpochEntity&, const EpochEntity&) = default;
};

}  // namespace qv::schema
