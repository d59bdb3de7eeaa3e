// crdt_rewrite: shows how the CRDT layer rewrites one statement, for review.
//
//   crdt_rewrite [--hlc=TEXT] [--exclude=TABLE]... "<sql>" [args...]
//
// Arguments that read as whole numbers bind as INTEGER, "NULL" as NULL and
// everything else as TEXT. The clock defaults to a fixed value.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/hlc.h"
#include "crdt/statement_rewriter.h"
#include "crdt/tracked_tables.h"
#include "sql/printer.h"

namespace {

using qv::crdt::Args;

constexpr std::string_view kDefaultHlc = "2024-01-01T00:00:00.000Z-0000-00000000-0000-4000-8000-000000000001";

int usage() {
  std::cerr << "usage: crdt_rewrite [--hlc=TEXT] [--exclude=TABLE]... \"<sql>\" [args...]\n";
  return 2;
}

qv::sql::Value argumentValue(const std::string& text) {
  if (text == "NULL") return std::monostate{};
  if (!text.empty()) {
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end != nullptr && *end == '\0') return static_cast<std::int64_t>(number);
  }
  return text;
}

std::string describe(const qv::sql::Value& value) {
  struct Describe {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v) + " (INTEGER)"; }
    std::string operator()(double v) const { return std::to_string(v) + " (REAL)"; }
    std::string operator()(const std::string& v) const { return qv::sql::quoteString(v) + " (TEXT)"; }
    std::string operator()(const qv::sql::Blob& v) const { return std::to_string(v.size()) + " bytes (BLOB)"; }
  };
  return std::visit(Describe{}, value);
}

}  // namespace

int main(int argc, char** argv) {
  std::string hlcText(kDefaultHlc);
  std::set<std::string, std::less<>> excluded;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (positional.empty() && arg.starts_with("--hlc=")) {
      hlcText = arg.substr(6);
    } else if (positional.empty() && arg.starts_with("--exclude=")) {
      excluded.emplace(arg.substr(10));
    } else if (positional.empty() && arg.starts_with("--")) {
      return usage();
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.empty()) return usage();

  try {
    const qv::crdt::Hlc hlc = qv::crdt::Hlc::parse(hlcText);
    Args args;
    for (std::size_t i = 1; i < positional.size(); ++i) args.push_back(argumentValue(positional[i]));
    const qv::crdt::TrackedTables tables(excluded.empty() ? std::nullopt : std::optional(excluded));
    const qv::crdt::RewrittenStatement rewritten =
        qv::crdt::rewriteStatement(positional[0], args, qv::crdt::Stamp(hlc), tables);

    std::cout << "SQL:       " << (rewritten.sql.empty() ? "(nothing runs)" : rewritten.sql) << "\n";
    std::cout << "Runs as:   " << (rewritten.returnsRows ? "query (answers rows)" : "execute") << "\n";
    std::cout << "Changes:   " << rewritten.changedTable.value_or("(no table)") << "\n";
    std::cout << "Arguments:" << (rewritten.args.empty() ? " none" : "") << "\n";
    for (std::size_t i = 0; i < rewritten.args.size(); ++i) {
      std::cout << "  ?" << i + 1 << " = " << describe(rewritten.args[i]) << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "crdt_rewrite: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
