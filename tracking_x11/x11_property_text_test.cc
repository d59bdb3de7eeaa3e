#include "tracking_x11/x11_property_text.h"

#include <gtest/gtest.h>

namespace qv::tracking {
namespace {

using namespace std::string_literals;

struct ClassCase {
  std::string name;
  std::string bytes;
  std::optional<X11WindowClass> expected;
};

class WindowClassBytes : public ::testing::TestWithParam<ClassCase> {};

TEST_P(WindowClassBytes, SplitIntoInstanceAndClass) {
  EXPECT_EQ(windowClassFromBytes(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowClassBytes,
    ::testing::Values(ClassCase{"InstanceAndClass", "term\0Term\0"s, X11WindowClass{"term", "Term"}},
                      ClassCase{"InstanceAlone", "term\0"s, X11WindowClass{"term", "term"}},
                      ClassCase{"NoTrailingNul", "term\0Term"s, X11WindowClass{"term", "Term"}},
                      ClassCase{"OnlyNuls", "\0\0"s, std::nullopt},
                      ClassCase{"EmptyFirstChunkSkipped", "\0code\0Code\0"s, X11WindowClass{"code", "Code"}},
                      ClassCase{"BlankChunksDropped", "  \0 Term \0"s, X11WindowClass{"Term", "Term"}},
                      ClassCase{"ThirdStringIgnored", "a\0b\0c\0"s, X11WindowClass{"a", "b"}},
                      ClassCase{"InvalidUtf8Replaced", "t\xffm\0T\0"s, X11WindowClass{"t\xEF\xBF\xBDm", "T"}}),
    [](const auto& info) { return info.param.name; });

struct TextCase {
  std::string name;
  std::string bytes;
  std::optional<std::string> expected;
};

class PropertyTextBytes : public ::testing::TestWithParam<TextCase> {};

TEST_P(PropertyTextBytes, DecodeLeniently) { EXPECT_EQ(propertyText(GetParam().bytes), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PropertyTextBytes,
    ::testing::Values(TextCase{"Plain", "Inbox - Mail", "Inbox - Mail"},
                      TextCase{"CutAtFirstNul", "visible\0hidden"s, "visible"},
                      TextCase{"NulFirstIsNothing", "\0hidden"s, std::nullopt},
                      TextCase{"Trimmed", " \t title \n", "title"},
                      TextCase{"BlankIsNothing", "   ", std::nullopt},
                      TextCase{"InvalidByteReplaced", "caf\xe9", "caf\xEF\xBF\xBD"},
                      TextCase{"TruncatedSequenceReplaced", "a\xe2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
                      TextCase{"ValidMultibyteKept", "\xe2\x82\xac 5", "\xe2\x82\xac 5"}),
    [](const auto& info) { return info.param.name; });

TEST(SplitOnNul, EveryNulEndsAChunkAndTheRestIsTheLast) {
  EXPECT_EQ(splitOnNul("a\0\0b"s), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(splitOnNul("a\0"s), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(splitOnNul("").empty());
}

}  // namespace
}  // namespace qv::tracking
