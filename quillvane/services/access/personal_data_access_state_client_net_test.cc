// The data-access state client against the loopback backend: the exact
// document shape, the failure codes by status and body, and the diagnostic
// that is all a log may carry.
#include "quillvane/services/access/personal_data_access_state_client.h"

#include <gtest/gtest.h>

#include <string>

#include "base/async/run.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane_crypto/errors.h"

namespace qv {
namespace {

using Json = nlohmann::ordered_json;
using test::FakeBackend;
using test::FakeHttpResponse;

constexpr const char* kUmk = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr const char* kDek = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a";
constexpr const char* kSetupRequest = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kWrap = "c4f3b2a1-0e9d-4c8b-a7f6-e5d4c3b2a190";

Json stateDocument(const std::string& state, Json setup = nullptr, const std::string& principal = "alice") {
  Json document = {{"contract", "personal_data_access_state.v1"}, {"canonical_principal_id", principal}, {"state", state}};
  if (!setup.is_null()) document["setup"] = std::move(setup);
  return document;
}

FakeHttpResponse jsonAnswer(int status, const Json& body) { return FakeHttpResponse::text(status, body.dump()); }

Json errorDocument(const std::string& code) {
  return {{"contract", "personal_authority_pointer_reconstruction_error.v1"},
          {"status", "rejected"},
          {"code", code},
          {"request_id", nullptr},
          {"retryable", false}};
}

class DataAccessState : public ::testing::Test {
 protected:
  // The observation's state name and setup values, the failure's
  // diagnostic, or the format error's message.
  std::string outcomeOf(FakeHttpResponse answer) {
    world_.backend().always("GET", access::paths::kPersonalDataAccessState, std::move(answer));
    const PersonalDataAccessStateClient client(world_.api(), "alice");
    try {
      const PersonalDataAccessObservation seen = runTask(client.inspectObservation());
      static const char* kNames[] = {"notSetUp", "setupInProgress", "existing", "recoveryInProgress"};
      std::string text = kNames[static_cast<int>(seen.state)];
      for (const auto& value : {seen.umkKeyId, seen.dekId, seen.setupRequestId, seen.personalDekWrapId}) {
        text += " " + value.value_or("null");
      }
      return text;
    } catch (const PersonalDataAccessCheckFailure& failure) {
      EXPECT_EQ(personalDataAccessDiagnosticForLog(std::current_exception()), failure.diagnostic());
      return "failure " + failure.diagnostic();
    } catch (const crypto::FormatError& error) {
      return std::string("format ") + error.what();
    }
  }

  access::test::PortalApiWorld world_;
};

TEST_F(DataAccessState, ReadsEachStateAndRefusesAnyOtherShape) {
  struct Case {
    const char* name;
    FakeHttpResponse answer;
    std::string expected;
  };
  const Case cases[] = {
      {"not set up", jsonAnswer(200, stateDocument("not_set_up")), "notSetUp null null null null"},
      {"existing", jsonAnswer(200, stateDocument("existing")), "existing null null null null"},
      {"recovery", jsonAnswer(200, stateDocument("recovery_in_progress")), "recoveryInProgress null null null null"},
      {"short setup, null DEK", jsonAnswer(200, stateDocument("setup_in_progress", {{"umk_key_id", kUmk}, {"dek_id", nullptr}})),
       std::string("setupInProgress ") + kUmk + " null null null"},
      {"full setup",
       jsonAnswer(200, stateDocument("setup_in_progress", {{"umk_key_id", kUmk},
                                                            {"dek_id", kDek},
                                                            {"setup_request_id", kSetupRequest},
                                                            {"personal_dek_wrap_id", kWrap}})),
       std::string("setupInProgress ") + kUmk + " " + kDek + " " + kSetupRequest + " " + kWrap},
      {"existing with a setup", jsonAnswer(200, stateDocument("existing", {{"umk_key_id", kUmk}, {"dek_id", nullptr}})),
       "format Invalid Data access state response"},
      {"another principal", jsonAnswer(200, stateDocument("existing", nullptr, "mallory")),
       "format Invalid Data access state response"},
      {"another contract", jsonAnswer(200, [] {
         Json document = stateDocument("existing");
         document["contract"] = "personal_data_access_state.v2";
         return document;
       }()),
       "format Invalid Data access state response"},
      {"no JSON", FakeHttpResponse::text(200, "ok"), "format Invalid Data access state response"},
      {"setup without dek_id", jsonAnswer(200, stateDocument("setup_in_progress", {{"umk_key_id", kUmk}, {"x", 1}})),
       "format Invalid unfinished setup response"},
      {"setup of three members",
       jsonAnswer(200, stateDocument("setup_in_progress",
                                     {{"umk_key_id", kUmk}, {"dek_id", kDek}, {"setup_request_id", kSetupRequest}})),
       "format Invalid unfinished setup response"},
      {"upper-case UMK id",
       jsonAnswer(200, stateDocument("setup_in_progress", {{"umk_key_id", "3B241101-E2BB-4255-8CAF-4136C566A962"},
                                                            {"dek_id", nullptr}})),
       "format Invalid unfinished setup response"},
      {"unknown state", jsonAnswer(200, stateDocument("archived")), "format Unknown Data access state"},
      {"204", FakeHttpResponse::text(204, ""),
       "failure GET /portal/personal-data-access-state/: HTTP 204; data_access_http_error"},
      {"409 with an error document", jsonAnswer(409, errorDocument("recovery_in_progress")),
       "failure GET /portal/personal-data-access-state/: HTTP 409; recovery_in_progress"},
      {"409 with an unknown code", jsonAnswer(409, errorDocument("something_else")),
       "failure GET /portal/personal-data-access-state/: HTTP 409; data_access_http_error"},
      {"500 with HTML", FakeBackend::html(500),
       "failure GET /portal/personal-data-access-state/: HTTP 500; data_access_http_error"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcomeOf(c.answer), c.expected) << c.name;
}

TEST_F(DataAccessState, TheLogGetsOnlyTheTypeOfAnyOtherError) {
  const std::string line = personalDataAccessDiagnosticForLog(
      std::make_exception_ptr(crypto::FormatError("secret server text dek 9d8e7f6a")));
  EXPECT_EQ(line, "FormatError");
}

TEST_F(DataAccessState, ALostConnectionPassesThroughUnchanged) {
  world_.backend().stop();
  const PersonalDataAccessStateClient client(world_.api(), "alice");
  try {
    runTask(client.inspect());
    FAIL() << "the check succeeded";
  } catch (const PersonalDataAccessCheckFailure&) {
    FAIL() << "a lost connection became a check failure";
  } catch (const std::exception&) {
  }
}

// The loopback backend's own answer, with nothing scripted: as the server
// answers for the account's keys, and a state set alone.
TEST_F(DataAccessState, TheStandInAnswersForTheAccountsKeys) {
  const PersonalDataAccessStateClient client(world_.api(), "alice");
  auto state = [&] { return runTask(client.inspectObservation()).state; };
  EXPECT_EQ(state(), PersonalDataAccessState::notSetUp) << "an account without keys";
  world_.backend().enablePortalKeys("alice");
  EXPECT_EQ(state(), PersonalDataAccessState::notSetUp) << "a key store without a UMK";
  world_.backend().seedUmkWrap({{"wrap_id", kWrap},
                                {"wrap_type", "recovery"},
                                {"key_id", kUmk},
                                {"scope", "umk"},
                                {"user_id", "alice"},
                                {"ciphertext", "c2VhbGVk"},
                                {"metadata", {{"alg", "aes-gcm"}, {"v", 1}}}});
  EXPECT_EQ(state(), PersonalDataAccessState::existing) << "an account with a UMK wrap";
  world_.backend().setDataAccessState("recovery_in_progress");
  EXPECT_EQ(state(), PersonalDataAccessState::recoveryInProgress) << "a state set without the reconstruction";
}

}  // namespace
}  // namespace qv
