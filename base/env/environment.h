// Read access to environment variables behind an interface, so code that
// depends on the environment can be given a fixed one in tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class Environment {
 public:
  virtual ~Environment() = default;
  // None when the variable is not set; a set but empty variable gives "".
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The process environment as it is at each call.
class SystemEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

// A fixed map of variables.
class FakeEnvironment final : public Environment {
 public:
  FakeEnvironment() = default;
  explicit FakeEnvironment(std::map<std::string, std::string, std::less<>> variables)
      : variables_(std::move(variables)) {}

  std::optional<std::string> get(std::string_view name) const override;

  void set(std::string name, std::string value) { variables_[std::move(name)] = std::move(value); }
  void unset(std::string_view name);

 private:
  std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace qv
