#include "quillvane_schema/tables/column_spec.h"

#include "base/async/clock.h"
#include "base/ids/short_id.h"

namespace qv::schema {

sql::Value shortIdDefault() { return sql::Value(generateShortId()); }

sql::Value currentTimeDefault() { return sql::Value(SystemClock::instance().now().seconds()); }

}  // namespace qv::schema
