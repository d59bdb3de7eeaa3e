#include "quillvane_schema/tables/categories.h"

#include <memory>
#include <utility>

#include "quillvane_schema/tables/column_spec.h"
#include "quillvane_schema/tables/row_names.h"
#include "quillvane_schema/tables/value_format.h"

namespace qv::schema {
namespace {

using query::SqlType;

std::shared_ptr<const query::TableDescription> categoriesDescription() {
  static const auto description = std::make_shared<const query::TableDescription>(
      std::string(Categories::kName),
      std::vector<query::ColumnDescription>{
          ColumnSpec("id", "id", SqlType::Text).clientDefault(shortIdDefault),
          ColumnSpec("description", "description", SqlType::Text),
      },
      std::vector<std::string>{"id"});
  return description;
}

}  // namespace

Category Category::copyWith(std::optional<std::string> newId) const {
  Category copy = *this;
  if (newId) copy.id = std::move(*newId);
  return copy;
}

// Both fields are required, so there is nothing to leave out.
query::ColumnValues Category::toColumns(bool) const {
  return {{"id", query::toSqlValue(id)}, {"description", query::toSqlValue(description)}};
}

nlohmann::ordered_json Category::toJson() const {
  nlohmann::ordered_json json;
  json["id"] = id;
  json["description"] = description;
  return json;
}

std::string Category::toString() const {
  return detail::TextForm("Category").field("id", id).field("description", description).str();
}

std::size_t Category::hash() const { return detail::hashFields(id, description); }

Categories::Categories() : Categories(std::nullopt) {}

Categories::Categories(std::optional<std::string> alias)
    : Table<Category>(categoriesDescription(), std::move(alias)) {}

Categories Categories::createAlias(std::string alias) const { return Categories(std::move(alias)); }

void Categories::validateIntegrity(const Category& insertable, bool isInserting) const {
  validateIntegrity(insertable.toColumns(true), isInserting, rowName("Category", insertable.id));
}

Category Categories::read(const query::RowReader& row) const {
  return {row.text("id"), row.text("description")};
}

}  // namespace qv::schema
