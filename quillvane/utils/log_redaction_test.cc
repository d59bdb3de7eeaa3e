#include <gtest/gtest.h>

#include <string>

#include "quillvane/utils/app_logger.h"

namespace qv {

class AppLoggerRedactionTest : public ::testing::Test {
 protected:
  static std::string redact(std::string_view message) { return AppLogger::safeMessage(message); }
};

namespace {

struct RedactionCase {
  const char* rule;
  std::string message;
  std::string expected;
};

TEST_F(AppLoggerRedactionTest, EveryRuleRedactsAsSpecified) {
  const RedactionCase rows[] = {
      // A JSON object or array anywhere at the start.
      {"object", R"({"access":"abc"})", "[structured log payload redacted]"},
      {"object after blanks", "  \n\t{\"a\":1}", "[structured log payload redacted]"},
      {"array of objects", R"([{"a":1}])", "[structured log payload redacted]"},
      {"array of strings", R"(["a","b"])", "[structured log payload redacted]"},
      {"array of numbers", "[1, 2]", "[structured log payload redacted]"},
      {"empty array", "[]", "[structured log payload redacted]"},
      {"array of true", "[true]", "[structured log payload redacted]"},
      {"array of false", "  [false, 1]", "[structured log payload redacted]"},
      {"array of null", "[null]", "[structured log payload redacted]"},
      {"area tag is no array", "[SYNC] started", "[SYNC] started"},
      {"two area tags", "[SYNC][NET] started run=3", "[SYNC][NET] started run=3"},
      // Text before a payload stays, without its trailing blanks.
      {"text before payload", "[SYNC] Response:   {\"a\":1}", "[SYNC] Response: [structured log payload redacted]"},
      {"payload mid-line", "got {x} and more", "got [structured log payload redacted]"},
      // HTML anywhere.
      {"bold tag", "Server said <b>no</b>", "[HTML log payload redacted]"},
      {"closing tag", "end </DIV> here", "[HTML log payload redacted]"},
      {"comparison is no tag", "a < b and c > d", "a < b and c > d"},
      // Error details run to the end of the line.
      {"format error", "[SYNC] Failed: FormatException: Unexpected character at 3",
       "[SYNC] Failed: [error details redacted]"},
      {"exception with parentheses", "ApiException(401, token expired) while syncing", "[error details redacted]"},
      {"socket exception", "SocketException: Connection refused (OS Error: errno = 111)",
       "Socket[error details redacted]"},
      {"error in lower case", "state error: bad state", "state [error details redacted]"},
      {"error detail stops at line end", "Error: first\nsecond", "[error details redacted]\nsecond"},
      {"error word without separator", "Error handling finished", "Error handling finished"},
      // Bearer tokens, in any case.
      {"bearer", "Authorization: Bearer abc.def-ghi, next", "Authorization: Bearer [redacted], next"},
      {"bearer in lower case with blanks", "bEaReR    xyz;rest", "Bearer [redacted];rest"},
      // JWT-shaped tokens.
      {"jwt", "got eyJhbGciOi.eyJzdWIiOjF9.c2lnbmF0dXJl here", "got [redacted token] here"},
      {"jwt inside a word stays", "xeyJa.b.c", "xeyJa.b.c"},
      // URL query values.
      {"query values", "GET https://x.invalid/cb?code=abc123&state=xyz#frag",
       "GET https://x.invalid/cb?code=[redacted]&state=[redacted]#frag"},
      {"query value ends at blank", "open /a?q=1 now", "open /a?q=[redacted] now"},
      // Values after markers.
      {"refresh token is", "refresh token is abc123, then", "refresh token is [redacted], then"},
      {"password equals", "password=hunter2", "password=[redacted]"},
      {"secret colon", "client secret: s3cr3t; ok", "client secret: [redacted]; ok"},
      {"access", "Access: granted-1 rest", "Access: [redacted] rest"},
      {"ciphertext", "ciphertext=AAAA", "ciphertext=[redacted]"},
      {"envelope", "envelope = v1.xyz", "envelope = [redacted]"},
      {"salt", "salt:abcd", "salt:[redacted]"},
      {"private key", "private_key=-----BEGIN", "private_key=[redacted]"},
      {"private key camel case", "privateKey: k", "privateKey: [redacted]"},
      {"recovery code", "recovery-code is ABCD-EFGH", "recovery-code is [redacted]"},
      {"recovery secret", "recoverySecret=zz", "recoverySecret=[redacted]"},
      {"recovery password", "recovery password: pw", "recovery password: [redacted]"},
      {"token", "token=t0k", "token=[redacted]"},
      {"no marker", "[DI] Session attached: profile_id=p_1 authenticated=true",
       "[DI] Session attached: profile_id=p_1 authenticated=true"},
      // Mends: the text before a payload is redacted too.
      {"marker before payload", "login password=hunter2 body: {\"x\":1}",
       "login password=[redacted] body: [structured log payload redacted]"},
      {"bearer before payload", "Bearer abc {\"x\":1}", "Bearer [redacted] [structured log payload redacted]"},
      {"error before payload", "Failed: Exception: boom {\"x\":1}",
       "Failed: [error details redacted] [structured log payload redacted]"},
      {"html before payload", "<b>x</b> {\"x\":1}", "[HTML log payload redacted] [structured log payload redacted]"},
      // Mends: the secrets this system holds itself.
      {"api key", "provider api_key=sk-test-123", "provider api_key=[redacted]"},
      {"api key header", "X-Api-Key: k-1", "X-Api-Key: [redacted]"},
      {"api key camel case", "apiKey=abc", "apiKey=[redacted]"},
      {"personal access token", "personal_access_token=pat-xyz", "personal_access_token=[redacted]"},
      {"personal access token spelled out", "personal access token is pat-xyz", "personal access token is [redacted]"},
      {"access code", "access_code=123456", "access_code=[redacted]"},
      {"access password", "AccessPassword: pw1", "AccessPassword: [redacted]"},
      // Empty and odd input.
      {"empty", "", ""},
      {"invalid bytes become replacement characters", "a\xff" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const RedactionCase& row : rows) {
    EXPECT_EQ(redact(row.message), row.expected) << row.rule;
  }
}

}  // namespace
}  // namespace qv
