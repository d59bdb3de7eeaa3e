// The registry of a session's services, keyed by type: at most one instance
// per type, resolved by that type. The process has one (instance()); it owns
// what is registered until clear(), which drops everything at once, the
// latest registration first. Loop thread only.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace qv {

// The readable name of a type, as the container's errors print it.
std::string serviceTypeName(const std::type_info& type);

class ServiceAlreadyRegisteredError : public std::logic_error {
 public:
  explicit ServiceAlreadyRegisteredError(const std::string& typeName)
      : std::logic_error("A service of type " + typeName + " is already registered.") {}
};

class ServiceNotRegisteredError : public std::runtime_error {
 public:
  explicit ServiceNotRegisteredError(const std::string& typeName)
      : std::runtime_error("No service of type " + typeName + " is registered.") {}
};

class ServiceContainer {
 public:
  ServiceContainer() = default;
  ServiceContainer(const ServiceContainer&) = delete;
  ServiceContainer& operator=(const ServiceContainer&) = delete;
  ~ServiceContainer();

  // The process's container.
  static ServiceContainer& instance();

  // Registers `service` under T (an interface or the concrete type). Throws
  // ServiceAlreadyRegisteredError when T is registered, std::invalid_argument
  // for a null service.
  template <class T>
  void registerInstance(std::shared_ptr<T> service) {
    add(typeid(T), std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<T>>(service)));
  }

  // Throws ServiceNotRegisteredError when T is not registered.
  template <class T>
  std::shared_ptr<T> resolve() const {
    return std::static_pointer_cast<T>(find(typeid(T)));
  }

  template <class T>
  bool isRegistered() const {
    return services_.contains(std::type_index(typeid(T)));
  }

  // Drops T's registration, when there is one.
  template <class T>
  void remove() {
    removeType(std::type_index(typeid(T)));
  }

  // Drops every registration. A service destroyed here may use the container;
  // it then finds it empty.
  void clear();

 private:
  void add(const std::type_info& type, std::shared_ptr<void> service);
  std::shared_ptr<void> find(const std::type_info& type) const;
  void removeType(std::type_index type);

  std::unordered_map<std::type_index, std::shared_ptr<void>> services_;
  std::vector<std::type_index> registration_order_;
};

}  // namespace qv
