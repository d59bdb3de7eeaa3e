// The strict session probe over the real logind loader against the fake
// logind on a private bus: the record read, wrong answers, and a logind that
// never answers, whose abandoned loads must not leave connections open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/async/run.h"
#include "testing/fakes/logind/fake_logind.h"
#include "tracking_x11/x11_descriptor_test_support.h"
#include "tracking_x11/x11_session_probe.h"

namespace qv::tracking {
namespace {

using namespace std::chrono_literals;
using Mode = test::FakeLogind::Mode;
using A = X11SessionAvailability;

class SessionProbeOverLogind : public ::testing::Test {
 protected:
  SessionProbeOverLogind() {
    test::FakeLogindSession session;
    session.user = static_cast<std::uint32_t>(getuid());
    session.type = "X11";
    logind.setSession("c2", session);
  }
  ~SessionProbeOverLogind() override {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  X11SessionProbeResult probe(Duration timeout = kLogindTimeout) {
    auto environment = std::make_shared<FakeEnvironment>();
    environment->set("DISPLAY", ":7");
    environment->set("XDG_SESSION_TYPE", "x11");
    environment->set("XDG_SESSION_ID", "c2");
    X11SessionEligibilityProbe probe(X11SessionEligibilityProbeOptions{
        .environment = environment, .logindTimeout = timeout, .canConnect = [](const std::string&) { return true; }});
    return runTask(probe.probe());
  }

  test::PrivateSystemBus bus;
  test::FakeLogind logind{bus.address()};
};

TEST_F(SessionProbeOverLogind, ReadsTheFiveSessionProperties) {
  const auto properties = runTask(loadX11LogindSessionProperties("c2"));
  EXPECT_EQ(properties.type, "X11");
  EXPECT_TRUE(properties.active);
  EXPECT_FALSE(properties.remote);
  EXPECT_EQ(properties.user, static_cast<std::uint32_t>(getuid()));
  EXPECT_EQ(properties.sessionClass, "user");

  const auto result = probe();
  EXPECT_EQ(result.availability, A::available);
  EXPECT_EQ(result.xdgSessionType, "x11");
}

TEST_F(SessionProbeOverLogind, ErrorsAndWrongTypesAreUnprovenIdentity) {
  for (Mode mode : {Mode::errors, Mode::wrongTypes}) {
    logind.setMode(mode);
    const auto result = probe();
    EXPECT_EQ(result.availability, A::unprovenSessionIdentity);
    ASSERT_TRUE(result.diagnostic);
    EXPECT_EQ(result.diagnostic->rfind("LogindBusError: ", 0), 0u) << *result.diagnostic;
  }
}

TEST_F(SessionProbeOverLogind, ASilentLogindTimesOutAndItsConnectionsAreClosed) {
  logind.setMode(Mode::neverAnswer);
  const std::size_t before = testing_support::openDescriptorCount();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto result = probe(200ms);
    EXPECT_EQ(result.availability, A::unprovenSessionIdentity);
    ASSERT_TRUE(result.diagnostic);
    EXPECT_EQ(result.diagnostic->rfind("TimeoutError: ", 0), 0u) << *result.diagnostic;
  }
  EXPECT_TRUE(testing_support::pumpMainContextUntil([&] { return testing_support::openDescriptorCount() <= before; })) << testing_support::openDescriptorCount() << " > " << before;
}

}  // namespace
}  // namespace qv::tracking
