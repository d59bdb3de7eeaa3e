#include "quillvane/di/runtime_resume_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "quillvane/services/runtime/testing/fake_authority_lifecycle.h"

namespace qv {
namespace {

using RuntimeResumeRegistryState = PersonalAuthorityState;

struct Governor {};

std::shared_ptr<SessionRuntimeResume> idleResume() {
  return std::make_shared<SessionRuntimeResume>(
      nullptr, std::chrono::seconds(30), [] { return true; }, []() -> Task<bool> { co_return true; },
      [](std::exception_ptr) {});
}

TEST(ContainerRuntimeResumeRegistryTest, KeepsTheResumeInTheContainer) {
  ServiceContainer container;
  ContainerRuntimeResumeRegistry registry(container);
  EXPECT_EQ(registry.registeredResume(), nullptr);

  auto resume = idleResume();
  registry.registerResume(resume);
  EXPECT_EQ(registry.registeredResume(), resume);
  ASSERT_TRUE(container.isRegistered<SessionRuntimeResume>());
  EXPECT_EQ(container.resolve<SessionRuntimeResume>(), resume);
  EXPECT_THROW(registry.registerResume(idleResume()), ServiceAlreadyRegisteredError);

  container.clear();
  EXPECT_EQ(registry.registeredResume(), nullptr);
}

TEST(ContainerRuntimeResumeRegistryTest, SameRuntimeSessionComparesRegisteredInstances) {
  ServiceContainer container;
  auto governor = std::make_shared<Governor>();
  auto lifecycle = std::make_shared<testing::FakeAuthorityLifecycle>(RuntimeResumeRegistryState::restored);
  EXPECT_FALSE(sameRuntimeSession<Governor>(container, governor, nullptr));
  container.registerInstance(governor);
  EXPECT_TRUE(sameRuntimeSession<Governor>(container, governor, nullptr));
  EXPECT_FALSE(sameRuntimeSession<Governor>(container, std::make_shared<Governor>(), nullptr));
  EXPECT_FALSE(sameRuntimeSession<Governor>(container, governor, lifecycle));
  container.registerInstance<PersonalAuthorityReconstructionLifecycle>(lifecycle);
  EXPECT_TRUE(sameRuntimeSession<Governor>(container, governor, lifecycle));
}

}  // namespace
}  // namespace qv
