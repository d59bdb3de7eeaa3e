// Small helpers the projection stages share for texts, names and durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/instant.h"
#include "tracking_contracts/enum_names.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_contracts/raw_activity_span.h"

namespace qv::tracking::projection {

template <NamedEnum E>
std::string nameOf(E value) {
  return std::string(enumName(value));
}

// Fractions dropped.
inline std::int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The members in ascending plain string order.
std::vector<std::string> sortedTexts(const TextSet& set);

// The text without white space at either end, or nothing when it is absent
// or blank.
std::optional<std::string> trimmedPresent(const std::optional<std::string>& text);

// Lower case through ICU's root locale; text of ASCII characters alone, which
// that mapping only moves from A-Z to a-z, skips the conversion to UTF-16.
// Evidence lower-cases several texts of every span.
std::string lowerCaseOf(std::string_view text);

// Where the final "." of a trailing file extension (1 to 8 ASCII letters or
// digits) is, or nothing when the text does not end with one.
std::optional<std::size_t> fileExtensionDot(std::string_view text);

// A JSON object written member by member, byte for byte as nlohmann's dump()
// writes the same members, without building the tree first: evidence writes
// two small objects for every span, and escaping through the tree was most
// of its cost.
class JsonObjectText {
 public:
  JsonObjectText();
  JsonObjectText& text(std::string_view key, std::string_view value);
  // Left out when absent.
  JsonObjectText& textIfPresent(std::string_view key, const std::optional<std::string>& value);
  JsonObjectText& integer(std::string_view key, std::int64_t value);
  JsonObjectText& json(std::string_view key, const Json& value);
  // A value already written as JSON text.
  JsonObjectText& jsonText(std::string_view key, std::string_view json);
  JsonObjectText& texts(std::string_view key, const std::vector<std::string>& values);
  // The text, in a string of its own size.
  std::string finish();

 private:
  void key(std::string_view key);

  // Room for a span's object at once: regrown from empty, each object
  // would be copied several times over.
  static constexpr std::size_t kTypicalSize = 256;
  std::string out_;
};

// `object`, JSON object text as Json::dump writes it, with a text member
// added at its end; the same bytes as adding the member to the tree first.
std::string withTextMember(std::string object, std::string_view key, std::string_view value);

// The text, or JSON null.
Json jsonTextOrNull(const std::optional<std::string>& value);

}  // namespace qv::tracking::projection
