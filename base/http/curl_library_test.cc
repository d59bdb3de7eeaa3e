#include "base/http/curl_library.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/http/http_client.h"
#include "base/http/http_errors.h"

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

}  // namespace
}  // namespace qv::detail
