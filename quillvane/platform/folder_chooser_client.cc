#include "quillvane/platform/folder_chooser_client.h"

#include <utility>

namespace qv::platform {
namespace {

engine::Value optionalText(const std::optional<std::string>& text) {
  return text ? engine::Value(*text) : engine::Value(nullptr);
}

engine::Value chooserArguments(const FolderChooserOptions& options) {
  return {{"title", optionalText(options.title)},
          {"initialDirectory", optionalText(options.initialDirectory)},
          {"confirmButtonText", optionalText(options.confirmButtonText)}};
}

}  // namespace

FolderChooserClient::FolderChooserClient(engine::Messenger& messenger) : channel_(messenger, "quillvane/file_chooser") {}

Task<std::optional<std::string>> FolderChooserClient::getDirectoryPath(FolderChooserOptions options) {
  engine::Value result = co_await channel_.invoke("getDirectoryPath", chooserArguments(options));
  co_return readResult("getDirectoryPath", [&]() -> std::optional<std::string> {
    if (result.is_null()) return std::nullopt;
    return result.get<std::string>();
  });
}

}  // namespace qv::platform
