#include "quillvane/services/ai/ai_note_generation.h"

#include <algorithm>

namespace qv::ai {

std::string AiNoteGenerationImage::toString() const {
  return "AiNoteGenerationImage(mimeType: " + mime_type_ + ", bytes omitted)";
}

std::string AiNoteGenerationConnection::toString() const {
  return "AiNoteGenerationConnection(provider: " + ai::toString(provider) + ", model: " + model + ")";
}

const char* aiNoteGenerationFailureKindName(AiNoteGenerationFailureKind kind) {
  using Kind = AiNoteGenerationFailureKind;
  switch (kind) {
    case Kind::invalidConfiguration: return "invalidConfiguration";
    case Kind::invalidBaseUrl: return "invalidBaseUrl";
    case Kind::runtimeUnavailable: return "runtimeUnavailable";
    case Kind::runtimeUnsupported: return "runtimeUnsupported";
    case Kind::secureStorageUnavailable: return "secureStorageUnavailable";
    case Kind::signInRequired: return "signInRequired";
    case Kind::authentication: return "authentication";
    case Kind::quota: return "quota";
    case Kind::network: return "network";
    case Kind::unavailable: return "unavailable";
    case Kind::provider: return "provider";
  }
  return "provider";
}

const char* aiNoteGenerationFailureMessage(AiNoteGenerationFailureKind kind) {
  switch (kind) {
    case AiNoteGenerationFailureKind::invalidConfiguration:
      return "The AI connection is not configured correctly.";
    case AiNoteGenerationFailureKind::invalidBaseUrl:
      return "Use the API base URL without /responses or /chat/completions.";
    case AiNoteGenerationFailureKind::runtimeUnavailable:
      return "Codex CLI was not found. Install Codex CLI and try again.";
    case AiNoteGenerationFailureKind::runtimeUnsupported:
      return "Codex cannot provide the required note-generation isolation. Check its version and configuration.";
    case AiNoteGenerationFailureKind::secureStorageUnavailable:
      return "Codex could not access the system credential store. Unlock or configure your desktop keyring, then try "
             "again. Quillvane will not save this login to a plain-text file.";
    case AiNoteGenerationFailureKind::signInRequired:
      return "Connect a Codex account in AI note settings before generating.";
    case AiNoteGenerationFailureKind::authentication:
      return "The provider rejected the supplied credentials.";
    case AiNoteGenerationFailureKind::quota:
      return "The provider quota or rate limit was reached.";
    case AiNoteGenerationFailureKind::network:
      return "The provider could not be reached. Check the endpoint and network.";
    case AiNoteGenerationFailureKind::unavailable:
      return "The selected model or endpoint is unavailable.";
    case AiNoteGenerationFailureKind::provider:
      return "The provider could not complete the request.";
  }
  return "The provider could not complete the request.";
}

std::unique_ptr<AiNoteGenerationStream> AiNoteGenerationAdapterRouter::generate(
    const AiNoteGenerationRequest& request, const AiNoteGenerationConnection& connection) {
  const auto found = std::find_if(adapters_.begin(), adapters_.end(),
                                  [&](const auto& entry) { return entry.first == connection.provider; });
  if (found == adapters_.end() || !found->second) {
    throw AiNoteGenerationException(AiNoteGenerationFailureKind::invalidConfiguration);
  }
  return found->second->generate(request, connection);
}

void validateAiNoteGenerationImages(const std::vector<AiNoteGenerationImage>& images) {
  const auto refuse = [] { throw AiNoteGenerationException(AiNoteGenerationFailureKind::invalidConfiguration); };
  if (images.size() > kAiNoteMaxRequestImages) refuse();
  std::size_t total = 0;
  for (const AiNoteGenerationImage& image : images) {
    const std::size_t size = image.bytes().size();
    if (size < 1 || size > kAiNoteMaxRequestImageBytes) refuse();
    const std::string& type = image.mimeType();
    if (type != "image/png" && type != "image/jpeg" && type != "image/webp" && type != "image/gif") refuse();
    total += size;
    if (total > kAiNoteMaxRequestImageTotalBytes) refuse();
  }
}

}  // namespace qv::ai
