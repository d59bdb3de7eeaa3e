#include "quillvane/di/service_container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace {

using ::testing::HasSubstr;

struct ServiceContainerClock {
  int ticks = 0;
};

class Greeter {
 public:
  virtual ~Greeter() = default;
  virtual std::string greet() const = 0;
};

class PoliteGreeter final : public Greeter {
 public:
  std::string greet() const override { return "Good day"; }
};

// Records the order in which services are destroyed.
struct Recorder {
  Recorder(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  ~Recorder() { log.push_back(name); }
  std::vector<std::string>& log;
  std::string name;
};
struct ServiceContainerFirst : Recorder {
  using Recorder::Recorder;
};
struct Second : Recorder {
  using Recorder::Recorder;
};

TEST(ServiceContainerTest, ResolvesTheInstanceRegisteredUnderItsType) {
  ServiceContainer container;
  auto clock = std::make_shared<ServiceContainerClock>();
  container.registerInstance(clock);
  container.registerInstance<Greeter>(std::make_shared<PoliteGreeter>());
  EXPECT_EQ(container.resolve<ServiceContainerClock>(), clock);
  EXPECT_EQ(container.resolve<Greeter>()->greet(), "Good day");
  EXPECT_TRUE(container.isRegistered<Greeter>());
  EXPECT_FALSE(container.isRegistered<PoliteGreeter>());
}

TEST(ServiceContainerTest, RegisteringATypeTwiceIsANamedError) {
  ServiceContainer container;
  auto first = std::make_shared<ServiceContainerClock>();
  container.registerInstance(first);
  try {
    container.registerInstance(std::make_shared<ServiceContainerClock>());
    FAIL() << "the second registration was accepted";
  } catch (const ServiceAlreadyRegisteredError& error) {
    EXPECT_THAT(error.what(), HasSubstr("qv::(anonymous namespace)::ServiceContainerClock"));
  }
  EXPECT_EQ(container.resolve<ServiceContainerClock>(), first);
}

TEST(ServiceContainerTest, ResolvingAnUnregisteredTypeIsANamedError) {
  ServiceContainer container;
  try {
    container.resolve<Greeter>();
    FAIL() << "resolved a type that was never registered";
  } catch (const ServiceNotRegisteredError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Greeter"));
  }
}

TEST(ServiceContainerTest, ClearDropsEverythingUntilItIsRegisteredAgain) {
  ServiceContainer container;
  std::weak_ptr<ServiceContainerClock> watched;
  {
    auto clock = std::make_shared<ServiceContainerClock>();
    watched = clock;
    container.registerInstance(clock);
  }
  container.clear();
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(container.isRegistered<ServiceContainerClock>());
  EXPECT_THROW(container.resolve<ServiceContainerClock>(), ServiceNotRegisteredError);

  auto again = std::make_shared<ServiceContainerClock>();
  container.registerInstance(again);
  EXPECT_EQ(container.resolve<ServiceContainerClock>(), again);
}

TEST(ServiceContainerTest, ClearDropsTheLatestRegistrationFirst) {
  std::vector<std::string> destroyed;
  ServiceContainer container;
  container.registerInstance(std::make_shared<ServiceContainerFirst>(destroyed, "first"));
  container.registerInstance(std::make_shared<Second>(destroyed, "second"));
  container.clear();
  EXPECT_EQ(destroyed, (std::vector<std::string>{"second", "first"}));
}

TEST(ServiceContainerTest, RefusesANullService) {
  ServiceContainer container;
  EXPECT_THROW(container.registerInstance(std::shared_ptr<ServiceContainerClock>()), std::invalid_argument);
  EXPECT_FALSE(container.isRegistered<ServiceContainerClock>());
}

}  // namespace
}  // namespace qv
