// What the session's log file holds after notes and model lists went to
// loopback providers that answered and that failed with their own texts:
// neither the API key nor the provider's message.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "quillvane/di/di.h"
#include "quillvane/services/ai/ai_note_api_provider_adapter.h"
#include "quillvane/services/ai/ai_note_model_discovery.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/utils/log_clock.h"
#include "testing/fakes/fake_model_provider.h"
#include "testing/fakes/temp_dir.h"

namespace qv::ai {
namespace {

using test::FakeModelProvider;
using Answer = FakeModelProvider::ModelsAnswer;

constexpr char kKey[] = "sk-log-check-5d1e9a";

class AiNoteProviderLogTest : public testing::Test {
 protected:
  AiNoteProviderLogTest() {
    Di::resetForTesting();
    logger_ = AppLogger::init(temp_.path() / "quillvane.log", LogLevel::trace, LogClock::process());
    Di::container().registerInstance(logger_);
  }
  ~AiNoteProviderLogTest() override { Di::resetForTesting(); }

  std::string writtenLog() {
    logger_->flush();
    return readFile(temp_.path() / "quillvane.log");
  }

  // Reads a whole note, swallowing its failure.
  static void readNote(AiNoteGenerationAdapter& adapter, const AiNoteGenerationConnection& connection) {
    auto stream = adapter.generate({"Be brief.", "Reply with OK.", {}}, connection);
    auto drain = [&]() -> Task<void> {
      try {
        while (co_await stream->next()) {
        }
      } catch (const AiNoteGenerationException&) {
      }
    };
    runTask(drain());
  }
  static void listModels(AiNoteModelDiscoveryService& service, AiNoteProvider provider) {
    auto list = [&]() -> Task<void> {
      try {
        co_await service.listModels(kKey, std::nullopt, provider);
      } catch (const AiNoteModelDiscoveryException&) {
      }
    };
    runTask(list());
  }

  qv::test::TempDir temp_;
  std::shared_ptr<AppLogger> logger_;
  std::shared_ptr<HttpClient> http_ = std::make_shared<HttpClient>();
};

TEST_F(AiNoteProviderLogTest, NeitherKeysNorProviderTextsReachTheLogFile) {
  FakeModelProvider openAi(FakeModelProvider::Protocol::openAi);
  FakeModelProvider anthropic(FakeModelProvider::Protocol::anthropic);
  ApiProviderAiNoteGenerationAdapter adapter(http_, {openAi.rootUrl() + "/v1", anthropic.rootUrl()});
  const std::string failureBody = std::string(R"({"error":{"message":")") + test::kFakeProviderErrorText + R"("}})";

  for (int status : {200, 401, 500}) {
    FakeModelProvider::ChatScript script;
    script.status = status;
    openAi.script(script);
    anthropic.script(script);
    readNote(adapter, {AiNoteProvider::openAi, "m", kKey, std::nullopt, "p"});
    readNote(adapter, {AiNoteProvider::anthropic, "m", kKey, std::nullopt, "p"});
    readNote(adapter, {AiNoteProvider::openAiCompatible, "m", kKey, openAi.rootUrl() + "/v1", "p"});
  }
  AiNoteModelDiscoveryService discovery(http_, {openAi.rootUrl() + "/v1", anthropic.rootUrl()});
  for (int status : {200, 401, 503}) {
    const Answer answer = status == 200 ? Answer{200, FakeModelProvider::openAiModels({"gpt-x"})}
                                        : Answer{status, failureBody};
    openAi.onModels([answer](const FakeModelProvider::ModelsRequest&) { return answer; });
    anthropic.onModels([answer](const FakeModelProvider::ModelsRequest&) { return answer; });
    listModels(discovery, AiNoteProvider::openAi);
    listModels(discovery, AiNoteProvider::anthropic);
  }
  discovery.close();
  ASSERT_EQ(openAi.chats().size(), 6u) << "every note reached the provider";
  ASSERT_FALSE(openAi.modelsRequests().empty());

  resolveLoggerOrFallback()->info("log check end");
  const std::string log = writtenLog();
  EXPECT_NE(log.find("log check end"), std::string::npos) << "the session log is the file read here";
  EXPECT_EQ(log.find(kKey), std::string::npos) << log;
  EXPECT_EQ(log.find(test::kFakeProviderErrorText), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::ai
