#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/async/callback_guard.h"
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
      {"a plain word after is stays", "the token is already used", "the token is already used"},
      {"access is denied stays", "Access is denied, retry", "Access is denied, retry"},
      {"is inside a word is no marker", "tokenissue 5", "tokenissue 5"},
      {"recovery secret", "recoverySecret=zz", "recoverySecret=[redacted]"},
      {"recovery password", "recovery password: pw", "recovery password: [redacted]"},
      {"token", "token=t0k", "token=[redacted]"},
      // A marker and its value with only blanks between them.
      {"joined marker and blank", "sent access_token SECRETVALUE123 ok", "sent access_token [redacted] ok"},
      {"joined marker and a word in capitals", "refresh_token ABCDEF", "refresh_token [redacted]"},
      {"camel-case marker and blank", "apiKey\tk-123, next", "apiKey\t[redacted], next"},
      {"joined marker inside a longer name", "personal_access_token pat9xyz", "personal_access_token [redacted]"},
      {"joined marker and a plain word stays", "access_code missing", "access_code missing"},
      {"plain marker and a value with digits", "password hunter2000 given", "password [redacted] given"},
      {"plain marker and a word stays", "token expired at noon", "token expired at noon"},
      {"plain marker and a short value stays", "refresh 3 of 5", "refresh 3 of 5"},
      {"marker word inside a word stays", "tokens 12345678", "tokens 12345678"},
      {"record id after a marker word stays", "[DEK Resolution] Missing TK key id for DEK 5f0c9e2a-6d1b-4e8f-9a3c-7b2d4e6f8a10",
       "[DEK Resolution] Missing TK key id for DEK 5f0c9e2a-6d1b-4e8f-9a3c-7b2d4e6f8a10"},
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
      // Authorization values of every scheme, and Bearer with a separator.
      {"basic authorization", "Authorization: Basic dXNlcjpwYXNz, next", "Authorization: Basic [redacted], next"},
      {"token authorization", "authorization: Token abc123", "authorization: Token [redacted]"},
      {"authorization without scheme", "Authorization=abc123 sent", "Authorization=[redacted] sent"},
      {"bearer with colon", "Bearer: x", "Bearer [redacted]"},
      {"bearer with equals", "bearer=xyz;rest", "Bearer [redacted];rest"},
      // Quoted names and values.
      {"quoted marker without braces", R"(sent "refresh_token":"x", "a":1)", R"(sent "refresh_token":[redacted], "a":1)"},
      {"quoted value with blanks", R"(password = "a b" then)", "password = [redacted] then"},
      {"single-quoted value", "secret: 'a b c'", "secret: [redacted]"},
      // Cookies, to the end of the line.
      {"cookie", "Cookie: session=abc; theme=dark", "Cookie: [redacted]"},
      {"set-cookie", "set-cookie: id=1; Path=/\nnext", "set-cookie: [redacted]\nnext"},
      // Credentials in a URL; the host stays.
      {"url credentials", "GET https://user:pass@host.invalid/a", "GET https://[redacted]@host.invalid/a"},
      {"url without credentials", "GET https://host.invalid/a@b", "GET https://host.invalid/a@b"},
      // JWT-shaped tokens whose header has white space after its brace, and unsigned ones.
      {"jwt with a blank after the brace", "got eyAiYWxnIjoiSFMyNTYifQ.eyAic3ViIjoiYSJ9.c2ln ok",
       "got [redacted token] ok"},
      {"jwt with a line break after the brace", "ewogImFsZyI6Im5vbmUifQ.ewogInN1YiI6ImEifQ.c2ln",
       "[redacted token]"},
      {"unsigned jwt", "t=1 eyJhbGciOiJub25lIn0.eyJzdWIiOiJhIn0. end", "t=1 [redacted token] end"},
      // More markers.
      {"secret key", "secret_key=abc", "secret_key=[redacted]"},
      {"secret key spelled out", "Secret Key: abc", "Secret Key: [redacted]"},
      {"passphrase", "passphrase=correct-horse", "passphrase=[redacted]"},
      {"recovery key", "recovery key: ABCD-EFGH", "recovery key: [redacted]"},
      {"data key", "dek=AAAA rest", "dek=[redacted] rest"},
      {"wrapped data key", "wrapped_dek: AAAA", "wrapped_dek: [redacted]"},
      // Provider keys without a marker.
      {"openai key", "using sk-proj-abcdefghijklmnop1234 now", "using [redacted key] now"},
      {"anthropic key", "sk-ant-api03-abcdefghijklmnopqrstu", "[redacted key]"},
      {"short sk word stays", "task-sk-1 and sk-short", "task-sk-1 and sk-short"},
      // PEM blocks whole, and base64 lines on their own.
      {"pem block", "key:\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQ\n"
                    "-----END PRIVATE KEY-----\nafter",
       "key:\n[PEM block redacted]\nafter"},
      {"pem block cut off", "-----BEGIN CERTIFICATE-----\nMIIB", "[PEM block redacted]"},
      {"pem body line alone", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQ", "[redacted]"},
      {"pem body line among lines", "a\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQ==\nb", "a\n[redacted]\nb"},
      {"short base64 line stays", "abcdef123456", "abcdef123456"},
      {"base64url key", "device kek q7Vt3kX9_pL2mN8-rS4uW6yZ0aC2eG4iK6mO8qS0uW2 stored",
       "device kek [redacted] stored"},
      {"base64url key at the line end", "kek=x q7Vt3kX9-pL2mN8rS4uW6yZ0aC2eG4iK6mO8qS0uW2",
       "kek=x [redacted]"},
      {"long snake-case name stays", "profile_runtime_services_registered_after_pending_review_ops",
       "profile_runtime_services_registered_after_pending_review_ops"},
      {"uuid stays", "wrap 5f0c9e2a-6d1b-4e8f-9a3c-7b2d4e6f8a10 stored", "wrap 5f0c9e2a-6d1b-4e8f-9a3c-7b2d4e6f8a10 stored"},
      // A carriage return ends an error's details as a line feed does.
      {"error detail stops at carriage return", "Error: first\rsecond", "[error details redacted]\rsecond"},
      // A platform error keeps a plain reason and its code; anything else of it goes.
      {"platform error with a plain reason",
       "[TRAY] Systray initialization failed: PlatformException(TrayUnavailable, No tray host is running on the "
       "session bus)",
       "[TRAY] Systray initialization failed: PlatformException(TrayUnavailable, No tray host is running on the "
       "session bus)"},
      {"platform error with a sentence", "PlatformException(NoWindow, There is no window yet.) later",
       "PlatformException(NoWindow, There is no window yet.) later"},
      {"platform error with a marker in its reason", "PlatformException(StorageError, token is abc)",
       "PlatformException(StorageError, token is [redacted]"},
      {"platform error with a path", "PlatformException(StorageError, cannot read /home/a/x)",
       "PlatformException(StorageError, cannot read /home/a/x)"},
      {"platform error with digits", "PlatformException(Libsecret error, code 42 k9x)",
       "PlatformException(Libsecret error, code 42 k9x)"},
      {"tray start without its plugin",
       "Starting the tray failed: PlatformException(MissingPlugin, No handler for setIcon on channel quillvane/tray.)",
       "Starting the tray failed: PlatformException(MissingPlugin, No handler for setIcon on channel quillvane/tray.)"},
      {"tray icon missing",
       R"(Starting the tray failed: PlatformException(IconNotFound, The tray icon file "/opt/q/icon.png" does not exist.))",
       R"(Starting the tray failed: PlatformException(IconNotFound, The tray icon file "/opt/q/icon.png" does not exist.))"},
      {"platform error with a token in its reason", "PlatformException(LaunchFailed, cannot open https://x.invalid/a?code=abc)",
       "PlatformException(LaunchFailed, cannot open https://x.invalid/a?code=[redacted]"},
      {"platform error with key material in its reason",
       "PlatformException(StorageError, bad q3Yx0s8pV2mZ7LkR9tW1bN4cH6jF5dG0aS2eU8iO3wE= value)",
       "PlatformException(StorageError, bad [redacted] value)"},
      {"platform error with nested parentheses", "PlatformException(X, a (b) c)", "Platform[error details redacted]"},
      {"other errors stay hidden", "StateException(There is no window yet.)", "State[error details redacted]"},
      // A JSON parser's message quotes the input where it stopped.
      {"json parse error",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - "
       "invalid literal; last read: 'ab'",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - "
       "invalid literal; last read: [redacted]"},
      // Empty and odd input.
      {"empty", "", ""},
      {"invalid bytes become replacement characters", "a\xff" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const RedactionCase& row : rows) {
    EXPECT_EQ(redact(row.message), row.expected) << row.rule;
  }
}

// Secrets that carry no marker of this system, wherever they stand in a line.
TEST_F(AppLoggerRedactionTest, ForeignSecretsAreRedactedAnywhereInALine) {
  struct Form {
    const char* name;
    std::string secret;
    std::string redacted;
  };
  const Form forms[] = {
      {"passwd", "passwd=hunter2", "passwd=[redacted]"},
      {"pwd", "PWD: hunter2", "PWD: [redacted]"},
      {"aws secret", "aws_secret_access_key=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "aws_secret_access_key=[redacted]"},
      {"aws key id", "AKIAIOSFODNN7EXAMPLE", "[redacted key]"},
      {"github token", "ghp_aB3dE5fG7hJ9kL1mN3pQ5rS7tV9wX1yZ3bC5", "[redacted key]"},
      {"github fine-grained token", "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyzABCD", "[redacted key]"},
      {"slack bot token", "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", "[redacted key]"},
      {"slack user token", "xoxp-123456789012-123456789012-1234567890123-abcdef0123456789", "[redacted key]"},
      {"base64 key", "q3Yx0s8pV2mZ7LkR9tW1bN4cH6jF5dG0aS2eU8iO3wE=", "[redacted]"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(redact(form.secret), form.redacted);
    EXPECT_EQ(redact("sent " + form.secret + " now"), "sent " + form.redacted + " now");
    EXPECT_EQ(redact(form.secret + " now"), form.redacted + " now");
    EXPECT_EQ(redact("sent " + form.secret), "sent " + form.redacted);
  }
}

// Long runs that are no key material stay readable.
TEST_F(AppLoggerRedactionTest, LongPlainRunsAreNoKeyMaterial) {
  const std::string plain[] = {
      "[DI] Opened /home/alice/Documents/QuillvaneProfiles2024/Default/entries",
      "checksum 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 ok",
      "[SYNC] AKIA is no key id by itself",
      "task-ghp_short and xoxb-1",
  };
  for (const std::string& line : plain) EXPECT_EQ(redact(line), line);
}

TEST(EscapedErrorTest, AnErrorThatEscapesToTheLoopReachesStandardErrorRedacted) {
  ::testing::internal::CaptureStderr();
  detail::reportEscapedException(std::make_exception_ptr(std::runtime_error("login password=hunter2 refused")),
                                 "Timer callback");
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, "[ASYNC] Timer callback failed: login password=[redacted] refused\n");
}

}  // namespace
}  // namespace qv
