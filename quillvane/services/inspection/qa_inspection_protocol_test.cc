#include "quillvane/services/inspection/qa_inspection_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

struct RequestCase {
  const char* what;
  std::string line;
  std::size_t bytesAfter;
  bool valid;
};

TEST(QaInspectionProtocolTest, AcceptsOnlyTheSnapshotRequest) {
  const std::vector<RequestCase> cases = {
      {"canonical", R"({"op":"snapshot","schema":1})", 0, true},
      {"members reversed", R"({"schema": 1, "op": "snapshot"})", 0, true},
      {"surrounding blanks", " {\"op\":\"snapshot\",\"schema\":1}\r", 0, true},
      {"bytes after the newline", R"({"op":"snapshot","schema":1})", 1, false},
      {"third member", R"({"op":"snapshot","schema":1,"x":0})", 0, false},
      {"schema as text", R"({"op":"snapshot","schema":"1"})", 0, false},
      {"schema 2", R"({"op":"snapshot","schema":2})", 0, false},
      {"other op", R"({"op":"status","schema":1})", 0, false},
      {"op missing", R"({"schema":1,"po":"snapshot"})", 0, false},
      {"array", R"(["op","snapshot"])", 0, false},
      {"not json", "snapshot", 0, false},
      {"empty", "", 0, false},
      {"two documents", R"({"op":"snapshot","schema":1}{})", 0, false},
      {"malformed UTF-8", "{\"op\":\"snap\xff\",\"schema\":1}", 0, false},
      {"NUL then junk", std::string(R"({"op":"snapshot","schema":1})") + std::string(1, '\0') + "junk", 0, false},
      {"NUL at the end", std::string(R"({"op":"snapshot","schema":1})") + std::string(1, '\0'), 0, false},
      {"NUL in a value", std::string("{\"op\":\"snapshot") + std::string(1, '\0') + "\",\"schema\":1}", 0, false},
      {"repeated op", R"({"op":"snapshot","op":"snapshot","schema":1})", 0, false},
      {"repeated op, last wins", R"({"op":"status","schema":1,"op":"snapshot"})", 0, false},
      {"repeated schema", R"({"op":"snapshot","schema":2,"schema":1})", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidInspectionRequest(c.line, c.bytesAfter), c.valid) << c.what;
  }
}

TEST(QaInspectionProtocolTest, AnswerLinesAreCompactWithFixedMemberOrder) {
  nlohmann::ordered_json snapshot = nlohmann::ordered_json::object();
  snapshot["observedAt"] = "2025-01-01T00:00:00.000Z";
  snapshot["pid"] = 12;
  EXPECT_EQ(inspectionSuccessLine(snapshot),
            "{\"schema\":1,\"ok\":true,\"observedAt\":\"2025-01-01T00:00:00.000Z\",\"pid\":12}\n");
  EXPECT_EQ(invalidRequestLine(),
            "{\"schema\":1,\"ok\":false,\"error\":{\"type\":\"invalid_request\","
            "\"message\":\"Expected exactly snapshot schema 1.\"}}\n");
  EXPECT_EQ(sessionTransitionLine(),
            "{\"schema\":1,\"ok\":false,\"error\":{\"type\":\"session_transition\","
            "\"message\":\"Session changed during observation.\"}}\n");
  EXPECT_EQ(observationFailedLine("TimeoutError"),
            "{\"schema\":1,\"ok\":false,\"error\":{\"type\":\"observation_failed\",\"message\":\"TimeoutError\"}}\n");
}

}  // namespace
}  // namespace qv
