#include "quillvane_schema/tables/value_format.h"

#include "base/time/iso8601.h"

namespace qv::schema::detail {

std::string fieldText(Instant value) { return formatIso8601Utc(value); }

TextForm& TextForm::raw(std::string_view name, const std::string& valueText) {
  if (!first_) text_ += ", ";
  first_ = false;
  text_ += name;
  text_ += ": ";
  text_ += valueText;
  return *this;
}

}  // namespace qv::schema::detail
