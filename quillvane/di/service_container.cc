#include "quillvane/di/service_container.h"

#include <algorithm>
#include <utility>

#include "base/text/type_name.h"

namespace qv {

std::string serviceTypeName(const std::type_info& type) { return demangledTypeName(type); }

ServiceContainer::~ServiceContainer() { clear(); }

ServiceContainer& ServiceContainer::instance() {
  // Never destroyed: services end at the shutdown's clear(), not during static
  // destruction, when what they use may already be gone.
  static ServiceContainer* container = new ServiceContainer();
  return *container;
}

void ServiceContainer::add(const std::type_info& type, std::shared_ptr<void> service) {
  if (!service) throw std::invalid_argument("A null service of type " + serviceTypeName(type) + " cannot be registered.");
  const std::type_index key(type);
  if (services_.contains(key)) throw ServiceAlreadyRegisteredError(serviceTypeName(type));
  services_.emplace(key, std::move(service));
  registration_order_.push_back(key);
}

std::shared_ptr<void> ServiceContainer::find(const std::type_info& type) const {
  auto found = services_.find(std::type_index(type));
  if (found == services_.end()) throw ServiceNotRegisteredError(serviceTypeName(type));
  return found->second;
}

void ServiceContainer::removeType(std::type_index type) {
  if (services_.erase(type) == 0) return;
  registration_order_.erase(std::find(registration_order_.begin(), registration_order_.end(), type));
}

void ServiceContainer::clear() {
  auto services = std::exchange(services_, {});
  auto order = std::exchange(registration_order_, {});
  // Later services were built from earlier ones, so they go first.
  for (auto key = order.rbegin(); key != order.rend(); ++key) services.erase(*key);
}

}  // namespace qv
