#include "crdt/changeset_row.h"

#include <charconv>
#include <cmath>

namespace qv::crdt {
namespace {

std::string displayDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char text[32];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  std::string result(text, end);
  // Whole reals keep a fraction so they read as reals, not integers.
  if (result.find_first_of(".eE") == std::string::npos) result += ".0";
  return result;
}

std::string displayBlob(const sql::Blob& blob) {
  std::string result = "[";
  for (std::size_t i = 0; i < blob.size(); ++i) {
    if (i > 0) result += ", ";
    result += std::to_string(blob[i]);
  }
  return result + "]";
}

struct Display {
  std::string operator()(std::monostate) const { return "null"; }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(double v) const { return displayDouble(v); }
  std::string operator()(const std::string& v) const { return v; }
  std::string operator()(const sql::Blob& v) const { return displayBlob(v); }
  std::string operator()(const Hlc& v) const { return v.toString(); }
};

}  // namespace

std::string displayValue(const ChangesetValue& value) { return std::visit(Display{}, value); }

std::string displayRow(const ChangesetRow& row) {
  std::string result = "{";
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) result += ", ";
    result += row[i].first;
    result += ": ";
    result += displayValue(row[i].second);
  }
  return result + "}";
}

}  // namespace qv::crdt
