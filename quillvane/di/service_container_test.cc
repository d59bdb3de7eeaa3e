#include "quillvane/di/service_container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace {

using ::testing::HasSubstr;

struct Clock {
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
struct First : Recorder {
  using Recorder::Recorder;
};
struct Second : Recorder {
  using Recorder::Recorder;
};

TEST(ServiceContainerTest, ResolvesTheInstanceRegisteredUnderItsType) {
  ServiceContainer container;
  auto clock = std::make_shared<Clock>();
  container.registerInstance(clock);
  container.registerInstance<Greeter>(std::make_shared<PoliteGreeter>());
  EXPECT_EQ(container.resolve<Clock>(), clock);
  EXPECT_EQ(container.resolve<Greeter>()->greet(), "Good day");
  EXPECT_TRUE(container.isRegistered<Greeter>());
  EXPECT_FALSE(container.isRegistered<PoliteGreeter>());
}

TEST(ServiceContainerTest, RegisteringATypeTwiceIsANamedError) {
  ServiceContainer container;
  auto first = std::make_shared<Clock>();
  container.registerInstance(first);
  try {
    container.registerInstance(std::make_shared<Clock>());
    FAIL() << "the second registration was accepted";
  } catch (const ServiceAlreadyRegisteredError& error) {
    EXPECT_THAT(error.what(), HasSubstr("qv::(anonymous namespace)::Clock"));
  }
  EXPECT_EQ(container.resolve<Clock>(), first);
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
  std::weak_ptr<Clock> watched;
  {
    auto clock = std::make_shared<Clock>();
    watched = clock;
    container.registerInstance(clock);
  }
  container.clear();
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(container.isRegistered<Clock>());
  EXPECT_THROW(container.resolve<Clock>(), ServiceNotRegisteredError);

  auto again = std::make_shared<Clock>();
  container.registerInstance(again);
  EXPECT_EQ(container.resolve<Clock>(), again);
}

TEST(ServiceContainerTest, ClearDropsTheLatestRegistrationFirst) {
  std::vector<std::string> destroyed;
  ServiceContainer container;
  container.registerInstance(std::make_shared<First>(destroyed, "first"));
  container.registerInstance(std::make_shared<Second>(destroyed, "second"));
  container.clear();
  EXPECT_EQ(destroyed, (std::vector<std::string>{"second", "first"}));
}

TEST(ServiceContainerTest, RefusesANullService) {
  ServiceContainer container;
  EXPECT_THROW(container.registerInstance(std::shared_ptr<Clock>()), std::invalid_argument);
  EXPECT_FALSE(container.isRegistered<Clock>());
}

}  // namespace
}  // namespace qv
