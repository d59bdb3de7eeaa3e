// Writes one note, or lists the models, through the API-provider back end
// against a loopback model provider started here:
//   ai_note_generate --fake-provider compatible --text "Reply with OK."
//   ai_note_generate --fake-provider openai:401 --text "Reply with OK."
//   ai_note_generate --fake-provider anthropic --models
// Prints a "delta <text>" line per delta and "done", or "failure <kind>";
// with --models a "model <id> <display name|->" line per model. Scenarios:
// a failure status (401, 429, 503, ...), "empty" (only empty deltas),
// "model_not_found" and "long-line" (an event line past every bound).
#include <iostream>
#include <memory>
#include <string>

#include "base/async/run.h"
#include "quillvane/services/ai/ai_note_api_provider_adapter.h"
#include "quillvane/services/ai/ai_note_model_discovery.h"
#include "testing/fakes/fake_model_provider.h"

namespace {

using qv::ai::AiNoteGenerationFailureKind;
using qv::ai::AiNoteModelDiscoveryFailure;
using qv::test::FakeModelProvider;

const char* kindName(AiNoteGenerationFailureKind kind) { return qv::ai::aiNoteGenerationFailureKindName(kind); }

const char* failureName(AiNoteModelDiscoveryFailure failure) {
  using Failure = AiNoteModelDiscoveryFailure;
  switch (failure) {
    case Failure::missingCredentials: return "missingCredentials";
    case Failure::authentication: return "authentication";
    case Failure::forbidden: return "forbidden";
    case Failure::network: return "network";
    case Failure::unsafeEndpoint: return "unsafeEndpoint";
    case Failure::unsupportedProvider: return "unsupportedProvider";
    case Failure::malformedResponse: return "malformedResponse";
    case Failure::unavailable: return "unavailable";
    case Failure::tooManyPages: return "tooManyPages";
  }
  return "unavailable";
}

int usage() {
  std::cerr << "usage: ai_note_generate --fake-provider openai|anthropic|compatible[:SCENARIO] "
               "(--text TEXT | --models)\n";
  return 2;
}

FakeModelProvider::ChatScript scriptFor(const std::string& scenario) {
  FakeModelProvider::ChatScript script;
  if (scenario.empty()) return script;
  if (scenario == "empty") {
    script.deltas = {"", ""};
  } else if (scenario == "model_not_found") {
    script.status = 404;
    script.errorCode = "model_not_found";
  } else if (scenario == "long-line") {
    script.endlessLine = true;
  } else {
    script.status = std::stoi(scenario);
  }
  return script;
}

qv::Task<int> generate(qv::ai::ApiProviderAiNoteGenerationAdapter& adapter, qv::ai::AiNoteGenerationConnection connection,
                       std::string text) {
  auto stream = adapter.generate(qv::ai::AiNoteGenerationRequest("", std::move(text), {}), connection);
  try {
    while (std::optional<std::string> delta = co_await stream->next()) std::cout << "delta " << *delta << std::endl;
    std::cout << "done" << std::endl;
    co_return 0;
  } catch (const qv::ai::AiNoteGenerationException& failure) {
    std::cout << "failure " << kindName(failure.kind()) << std::endl;
  }
  co_return 1;
}

qv::Task<int> models(qv::ai::AiNoteModelDiscoveryService& discovery, qv::ai::AiNoteProvider provider,
                     std::optional<std::string> endpoint) {
  try {
    for (const auto& model : co_await discovery.listModels("fake-key", std::move(endpoint), provider)) {
      std::cout << "model " << model.id << " " << model.displayName.value_or("-") << std::endl;
    }
    co_return 0;
  } catch (const qv::ai::AiNoteModelDiscoveryException& failure) {
    std::cout << "failure " << failureName(failure.failure()) << std::endl;
  }
  co_return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fake;
  std::optional<std::string> text;
  bool listModels = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fake-provider" && i + 1 < argc) {
      fake = argv[++i];
    } else if (arg == "--text" && i + 1 < argc) {
      text = argv[++i];
    } else if (arg == "--models") {
      listModels = true;
    } else {
      return usage();
    }
  }
  if (fake.empty() || text.has_value() == listModels) return usage();
  const std::size_t colon = fake.find(':');
  const std::string kind = fake.substr(0, colon);
  const std::string scenario = colon == std::string::npos ? "" : fake.substr(colon + 1);
  qv::ai::AiNoteProvider provider;
  if (kind == "openai") {
    provider = qv::ai::AiNoteProvider::openAi;
  } else if (kind == "anthropic") {
    provider = qv::ai::AiNoteProvider::anthropic;
  } else if (kind == "compatible") {
    provider = qv::ai::AiNoteProvider::openAiCompatible;
  } else {
    return usage();
  }
  FakeModelProvider fakeProvider(provider == qv::ai::AiNoteProvider::anthropic ? FakeModelProvider::Protocol::anthropic
                                                                               : FakeModelProvider::Protocol::openAi);
  try {
    fakeProvider.script(scriptFor(scenario));
  } catch (const std::exception&) {
    return usage();
  }
  fakeProvider.onModels([&fakeProvider](const FakeModelProvider::ModelsRequest&) {
    if (fakeProvider.protocol() == FakeModelProvider::Protocol::openAi) {
      return FakeModelProvider::ModelsAnswer(200, FakeModelProvider::openAiModels({"fake-model"}));
    }
    return FakeModelProvider::ModelsAnswer(
        200, FakeModelProvider::anthropicPage({{"fake-model", "Fake Model"}}, false, "fake-model"));
  });
  const std::string hostAndPort = fakeProvider.rootUrl().substr(std::string("http://").size());
  const qv::ai::ApiProviderDefaults defaults = qv::ai::apiProviderDefaultsFor({hostAndPort, hostAndPort});
  auto http = std::make_shared<qv::HttpClient>();
  int status = 0;
  if (listModels) {
    qv::ai::AiNoteModelDiscoveryService discovery(http, defaults);
    status = qv::runTask(models(discovery, provider, std::nullopt));
    discovery.close();
  } else {
    qv::ai::ApiProviderAiNoteGenerationAdapter adapter(http, defaults);
    qv::ai::AiNoteGenerationConnection connection;
    connection.provider = provider;
    connection.model = "fake-model";
    connection.profileId = "tool";
    if (provider == qv::ai::AiNoteProvider::openAiCompatible) {
      connection.endpoint = defaults.openAiBaseUrl;
    } else {
      connection.apiKey = "fake-key";
    }
    status = qv::runTask(generate(adapter, connection, *text));
  }
  fakeProvider.stop();
  return status;
}
