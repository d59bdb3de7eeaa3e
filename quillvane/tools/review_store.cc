// review_store FILE: opens a review database as the application does
// (creating or migrating it), then prints its user_version and the row count
// of each table. A file the application would refuse is reported on
// standard error with exit status 1, and left as it was. --help prints the
// usage; any other argument that starts with "-" is refused (exit status 2)
// rather than taken for a file to create.
#include <exception>
#include <iostream>
#include <string>

#include "base/process/help_request.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"
#include "sql/sqlite/connection.h"

namespace {

constexpr const char* kTables[] = {"schema_metadata",     "contribution_review_operations", "review_decisions",
                                   "accepted_epoch_evidence", "review_relationships",        "activity_curations"};

constexpr const char* kUsage = "usage: review_store FILE\n";

}  // namespace

int main(int argc, char** argv) {
  if (qv::helpRequested(argc, argv)) {
    std::cout << kUsage;
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    if (argc == 2) std::cerr << "review_store: unknown option " << argv[1] << "\n";
    std::cerr << kUsage;
    return 2;
  }
  try {
    {
      qv::autotracking::SqliteAutotrackingReviewStore store(argv[1]);
      store.close();
    }
    qv::sqlite::Connection db =
        qv::sqlite::Connection::open(argv[1], {.mode = qv::sqlite::OpenOptions::Mode::readOnly});
    std::cout << "user_version " << db.userVersion() << "\n";
    for (const char* table : kTables) {
      auto row = db.queryOne(std::string("SELECT count(*) FROM ") + table);
      std::cout << table << " " << std::get<std::int64_t>((*row)[0]) << "\n";
    }
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
