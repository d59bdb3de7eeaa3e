#include "base/http/curl_library.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/http/http_client.h"
#include "base/http/http_errors.h"
#include "testing/test_paths.h"

namespace qv::detail {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

bool curlIsLoaded() {
  void* handle = dlopen(kCurlLibraryName, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

TEST(CurlLibraryTest, AMissingLibraryIsANetworkErrorNamingIt) {
  try {
    loadCurlLibrary("libqv-no-such-curl.so.4");
    FAIL() << "loaded";
  } catch (const HttpNetworkError& error) {
    EXPECT_THAT(error.what(), AllOf(StartsWith("The HTTP library libqv-no-such-curl.so.4 could not be loaded: "),
                                    HasSubstr("libqv-no-such-curl.so.4")));
  }
}

TEST(CurlLibraryTest, ALibraryWithoutCurlsEntryPointsIsRefused) {
  // Any library that is not libcurl: the C library lacks curl_global_init.
  try {
    loadCurlLibrary("libc.so.6");
    FAIL() << "loaded";
  } catch (const HttpNetworkError& error) {
    EXPECT_THAT(error.what(), AllOf(StartsWith("The HTTP library libc.so.6 could not be loaded: "),
                                    HasSubstr("curl_global_init")));
  }
}

TEST(CurlLibraryTest, TheProcessLibraryParsesAUrl) {
  const CurlLibrary& library = curl();
  CURLU* url = library.url();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(library.url_set(url, CURLUPART_URL, "https://Example.org:8443/a/b?q=1", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(library.url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "Example.org");
  library.free(host);
  library.url_cleanup(url);
  EXPECT_TRUE(curlIsLoaded());
}

// In a process of its own (the test binary started again for this test
// alone), where nothing else has loaded libcurl yet.
TEST(CurlLibraryTest, AClientWithoutRequestsLeavesLibcurlUnloaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool before = curlIsLoaded();
        { HttpClient client; }
        HttpClient client;
        std::_Exit(!before && !curlIsLoaded() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// GnuTLS reads its system priority file while it sets itself up: whether
// `load` made it do so, watched on a file named in GnuTLS's variable for it.
// Runs in a process of its own, where nothing has loaded libcurl yet.
bool gnutlsSetsItselfUpDuring(void (*load)()) {
  const std::string priorities = ::testing::TempDir() + "/qv-gnutls-priorities-" + std::to_string(::getpid());
  std::ofstream(priorities) << "";
  ::setenv("GNUTLS_SYSTEM_PRIORITY_FILE", priorities.c_str(), 1);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, priorities.c_str(), IN_OPEN) < 0) std::_Exit(2);
  load();
  alignas(inotify_event) char events[4096];
  return ::read(watch, events, sizeof events) > 0;
}

std::string onDemandLibrary() {
  return (qv::testing::buildDirectory() / "bundle" / "lib" / kGnutlsOnDemandLibraryName).string();
}

struct GnutlsLoadCase {
  const char* name;
  void (*load)();
  bool setsItselfUp;
};

class CurlLibraryGnutlsTest : public ::testing::TestWithParam<GnutlsLoadCase> {};

TEST_P(CurlLibraryGnutlsTest, SetsItselfUpOnlyWhenUsed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const GnutlsLoadCase& row = GetParam();
  EXPECT_EXIT(std::_Exit(gnutlsSetsItselfUpDuring(row.load) == row.setsItselfUp ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Loads, CurlLibraryGnutlsTest,
    ::testing::Values(
        GnutlsLoadCase{"WithTheOnDemandLibrary", [] { loadCurlLibrary(kCurlLibraryName, onDemandLibrary()); }, false},
        // A missing on-demand library (a tool outside the bundle) is no error.
        GnutlsLoadCase{"WithoutIt", [] { loadCurlLibrary(kCurlLibraryName, "libqv-no-such-on-demand.so"); }, true},
        // What libcurl's RTMP and LDAP code does before it uses GnuTLS.
        GnutlsLoadCase{"ThenAFirstUse",
                       [] {
                         loadCurlLibrary(kCurlLibraryName, onDemandLibrary());
                         void* gnutls = dlopen("libgnutls.so.30", RTLD_NOW | RTLD_NOLOAD);
                         if (gnutls == nullptr) std::_Exit(3);
                         auto* init = reinterpret_cast<int (*)()>(dlsym(gnutls, "gnutls_global_init"));
                         if (init == nullptr || init() != 0) std::_Exit(3);
                       },
                       true}),
    [](const ::testing::TestParamInfo<GnutlsLoadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::detail
