// Enumerations of the capture records are stored and exchanged by the name of
// their value, and shown as "<TypeName>.<valueName>". Each enumeration
// declares its names, in declaration order, by specialising EnumNames:
//
//   template <> struct EnumNames<ScreenshotMode> {
//     static constexpr std::string_view typeName = "ScreenshotMode";
//     static constexpr std::array<std::string_view, 2> names = {"disabled", "activeWindow"};
//   };
//
// Lookup by name is exact (letter case included).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tracking_contracts/errors.h"

namespace qv::tracking {

template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = requires {
  EnumNames<E>::typeName;
  EnumNames<E>::names;
};

template <NamedEnum E>
constexpr std::size_t enumCount() {
  return EnumNames<E>::names.size();
}

// Every value in declaration order.
template <NamedEnum E>
constexpr std::array<E, enumCount<E>()> enumValues() {
  std::array<E, enumCount<E>()> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<E>(i);
  return values;
}

template <NamedEnum E>
constexpr std::string_view enumName(E value) {
  return EnumNames<E>::names.at(static_cast<std::size_t>(value));
}

// "CollectorEventType.focusChanged".
template <NamedEnum E>
std::string enumText(E value) {
  return std::string(EnumNames<E>::typeName) + "." + std::string(enumName(value));
}

template <NamedEnum E>
constexpr std::optional<E> enumNamed(std::string_view name) {
  for (std::size_t i = 0; i < enumCount<E>(); ++i) {
    if (EnumNames<E>::names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The value with exactly this name; ArgumentError when none has it.
template <NamedEnum E>
E parseEnumName(std::string_view name) {
  if (auto value = enumNamed<E>(name)) return *value;
  throw ArgumentError(std::string(EnumNames<E>::typeName), "No value has this name", std::string(name));
}

}  // namespace qv::tracking
