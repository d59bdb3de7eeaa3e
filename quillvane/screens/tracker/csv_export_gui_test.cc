// The settings sheet's CSV export through the platform's folder chooser
// channel: the file's name and content, replacing a file of that name,
// cancelling, and the failures the user is told about.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs/atomic_file.h"
#include "engine/main_loop_messenger.h"
#include "quillvane/platform/testing/fake_platform_end.h"
#include "quillvane/screens/tracker/testing/tracker_world.h"
#include "quillvane/screens/tracker/tracker_folder_picker.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv {
namespace {

const std::string kCsv = "id,start,end,title,body,duration,userId\r\n\"e1\",\"2025-12-14 09:00:00\",\"\",\"a, b\",\"\",\"1h:0m\",\"u\"\r\n";

class TrackerCsvExportTest : public test::TrackerWorld {
 protected:
  void SetUp() override {
    TrackerWorld::SetUp();
    setTrackerPlatformMessenger(&messenger_);
    std::filesystem::create_directories(folder_);
    chooser_.answer("getDirectoryPath", folder_.string());
  }
  void TearDown() override {
    closePage();
    setTrackerPlatformMessenger(nullptr);
    TrackerWorld::TearDown();
  }

  TrackerPage& openExporting(CsvTextSource source) {
    TrackerPage::Options given = options();
    given.csvText = std::move(source);
    given.pickFolder = platformFolderPicker();
    return openPage(std::move(given));
  }

  void exportFromSheet(TrackerPage& page) {
    page.openSettingsMenu();
    page.settingsSheet()->entry("Export to CSV")->clicked();
  }

  std::filesystem::path expectedFile() const { return folder_ / CsvExport::fileNameAt(clock_.now()); }

  std::vector<std::string> filesInFolder() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) names.push_back(entry.path().filename());
    return names;
  }

  static CsvTextSource fixedText(std::string text) {
    return [text](EpochsBloc&) -> Task<std::string> { co_return text; };
  }

  engine::MainLoopMessenger messenger_;
  platform::testing::FakePlatformEnd chooser_{messenger_, "quillvane/file_chooser"};
  std::filesystem::path folder_ = dir_.file("exports");
};

TEST_F(TrackerCsvExportTest, WritesTheTextUnderTheTimeStampedNameAndClosesTheSheet) {
  TrackerPage& page = openExporting(fixedText(kCsv));
  exportFromSheet(page);
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(expectedFile()); }));
  EXPECT_EQ(readFile(expectedFile()), kCsv) << "CR LF rows and quoting as the store gave them";
  EXPECT_FALSE(page.settingsMenuOpen());
  EXPECT_EQ(chooser_.lastCall().method, "getDirectoryPath");
  EXPECT_TRUE(chooser_.lastCall().arguments.value("title", nlohmann::json()).is_null()) << "no title";
  EXPECT_TRUE(chooser_.lastCall().arguments.value("initialDirectory", nlohmann::json()).is_null())
      << "no suggested folder";
  EXPECT_EQ(filesInFolder(), std::vector<std::string>{expectedFile().filename()})
      << "no temporary file is left beside it";
  EXPECT_EQ(expectedFile().filename().string().rfind("quillvane-export-", 0), 0u);
  SnackBarHost& host = page.scaffold().snackBarHost();
  ASSERT_TRUE(waitFor([&] { return !host.messageLabel().get_text().empty(); }));
  EXPECT_EQ(host.messageLabel().get_text(), "Exported the entries to " + expectedFile().string() + ".")
      << "the user learns where the file went";
}

TEST_F(TrackerCsvExportTest, ASecondExportInTheSameMinuteReplacesTheFile) {
  writeFileAtomically(expectedFile(), "old content that is longer than the new one");
  TrackerPage& page = openExporting(fixedText("id\r\n"));
  exportFromSheet(page);
  ASSERT_TRUE(waitFor([&] { return readFile(expectedFile()) == "id\r\n"; }));
  EXPECT_EQ(filesInFolder().size(), 1u);
}

TEST_F(TrackerCsvExportTest, CancellingTheChooserWritesNothing) {
  chooser_.answer("getDirectoryPath", nullptr);
  TrackerPage& page = openExporting(fixedText(kCsv));
  exportFromSheet(page);
  ASSERT_TRUE(waitFor([&] { return !page.settingsMenuOpen(); }));
  ASSERT_TRUE(waitFor([&] { return !chooser_.calls().empty(); }));
  testing::pumpEvents();
  EXPECT_TRUE(filesInFolder().empty());
  EXPECT_TRUE(page.scaffold().snackBarHost().messageLabel().get_text().empty());
}

TEST_F(TrackerCsvExportTest, AFailingTextIsLoggedAndShownAndTheSheetStaysOpen) {
  TrackerPage& page = openExporting([](EpochsBloc&) -> Task<std::string> {
    throw std::runtime_error("Epoch presentation is awaiting local recovery.");
    co_return std::string();
  });
  exportFromSheet(page);
  SnackBarHost& host = page.scaffold().snackBarHost();
  ASSERT_TRUE(waitFor([&] { return !host.messageLabel().get_text().empty(); }));
  EXPECT_EQ(host.messageLabel().get_text(), "Could not export the entries to CSV. Try again.");
  EXPECT_TRUE(sink_->contains("Error exporting to CSV"));
  EXPECT_TRUE(page.settingsMenuOpen());
  EXPECT_TRUE(chooser_.calls().empty()) << "no folder is asked for";
}

TEST_F(TrackerCsvExportTest, AFailedWriteIsLoggedAndShown) {
  std::filesystem::remove_all(folder_);
  TrackerPage& page = openExporting(fixedText(kCsv));
  exportFromSheet(page);
  SnackBarHost& host = page.scaffold().snackBarHost();
  ASSERT_TRUE(waitFor([&] { return !host.messageLabel().get_text().empty(); }));
  EXPECT_EQ(host.messageLabel().get_text(), "Could not write the CSV file. Check the folder and try again.");
  EXPECT_TRUE(sink_->contains("Error exporting to CSV"));
  EXPECT_FALSE(std::filesystem::exists(folder_));
}

}  // namespace
}  // namespace qv
