// The platform's folder chooser for the tracker's CSV export: the file
// chooser plugin, reached over the messenger the application shell installs
// once at start-up. Each pick opens its own channel for its duration.
#pragma once

#include "engine/channel.h"
#include "quillvane/platform/folder_chooser_client.h"
#include "quillvane/screens/tracker/csv_export.h"

namespace qv {

// The messenger outlives every pick; null uninstalls it.
void setTrackerPlatformMessenger(engine::Messenger* messenger);

// Fails with std::logic_error when no messenger is installed.
FolderPicker platformFolderPicker();
// The same chooser with its title or confirm button text (the sync screen's).
FolderPicker platformFolderPicker(platform::FolderChooserOptions options);

}  // namespace qv
