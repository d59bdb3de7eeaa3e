// Settings of a signed-in backend client pointed at the fake backend.
#pragma once

#include "quillvane/services/api/quillvane_api_service.h"
#include "testing/fakes/fake_backend.h"

namespace qv::test {

inline QuillvaneApiServiceSettings signedInApiSettings(const FakeBackend& backend) {
  QuillvaneApiServiceSettings settings;
  settings.authenticated = true;
  settings.accountBaseUrl = backend.accountBaseUrl();
  settings.portalBaseUrl = backend.portalBaseUrl();
  settings.syncBaseUrl = backend.syncBaseUrl();
  return settings;
}

}  // namespace qv::test
