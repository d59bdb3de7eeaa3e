// The readable name of a C++ type, as errors and diagnostics print it.
#pragma once

#include <string>
#include <typeinfo>

namespace qv {

// The demangled name with its namespaces ("qv::StateError"); the mangled
// name when it cannot be demangled.
std::string demangledTypeName(const std::type_info& type);

}  // namespace qv
