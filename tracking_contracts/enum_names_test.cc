#include "tracking_contracts/enum_names.h"

#include <gtest/gtest.h>

#include "tracking_contracts/activity_enums.h"
#include "tracking_contracts/capture_agent_hello.h"
#include "tracking_contracts/capture_policy_snapshot.h"
#include "tracking_contracts/capture_runtime_status.h"
#include "tracking_contracts/collector_event.h"
#include "tracking_contracts/correction_record.h"
#include "tracking_contracts/implied_unlock_record.h"
#include "tracking_contracts/projection_records.h"
#include "tracking_contracts/screenshot_records.h"

namespace qv::tracking {
namespace {

template <class E>
class EveryEnumeration : public ::testing::Test {};

using Enumerations =
    ::testing::Types<CollectorEventType, DesktopFamily, ProtocolFamily, CollectorHealthState, ScreenshotAvailability,
                     ScreenshotUnavailableReason, ScreenshotSideCacheStatus, CaptureAgentHealthState,
                     CaptureRuntimeMode, CapturePolicyApplicationState, SuggestionPolicy, RedactionPolicyApplied,
                     RawActivityKind, FinalTimeEntryStatus, EvidenceSourceKind, EvidenceType, EvidencePrivacyScope,
                     ImpliedUnlockReason, UserPresenceProviderCategory, ImpliedUnlockComparisonState,
                     ImpliedUnlockRejection, CorrectionType, CorrectionStatus, CorrectionProvenance,
                     CaptureAgentSessionType, CaptureAgentControlCommand, PrivacyRuleTarget, PrivacyRuleAction,
                     OperatingMode, CaptureEventDepth, ScreenshotMode, CapturePolicyValidationFailure>;
TYPED_TEST_SUITE(EveryEnumeration, Enumerations);

TYPED_TEST(EveryEnumeration, EveryValueReadsBackByItsNameAndNoOtherNameReads) {
  for (TypeParam value : enumValues<TypeParam>()) {
    std::string_view name = enumName(value);
    EXPECT_EQ(parseEnumName<TypeParam>(name), value);
    std::string shouted(name);
    shouted[0] = static_cast<char>(shouted[0] ^ 0x20);
    EXPECT_FALSE(enumNamed<TypeParam>(shouted).has_value()) << shouted;
  }
  EXPECT_THROW(parseEnumName<TypeParam>("noSuchValue"), ArgumentError);
  EXPECT_THROW(parseEnumName<TypeParam>(""), ArgumentError);
}

TEST(EnumNames, TextFormIsTypeDotValue) {
  EXPECT_EQ(enumText(CollectorEventType::focusChanged), "CollectorEventType.focusChanged");
  EXPECT_EQ(enumText(RawActivityKind::private_), "RawActivityKind.private");
  EXPECT_EQ(enumText(CapturePolicyValidationFailure::unsupportedStorage),
            "CapturePolicyValidationFailure.unsupportedStorage");
}

TEST(EnumNames, ValuesKeepTheirDeclaredOrder) {
  EXPECT_EQ(enumCount<CollectorEventType>(), 14u);
  EXPECT_LT(CollectorEventType::idleStarted, CollectorEventType::collectorStateChanged);
  EXPECT_EQ(enumName(enumValues<CaptureAgentHealthState>()[3]), "blocked");
  EXPECT_EQ(enumName(enumValues<ScreenshotUnavailableReason>().back()), "unknown");
}

TEST(EnumNames, UnknownNameErrorNamesTheEnumerationAndTheText) {
  try {
    parseEnumName<ProtocolFamily>("Wayland");
    FAIL();
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.name(), "ProtocolFamily");
    EXPECT_EQ(error.invalidValue(), "Wayland");
  }
}

}  // namespace
}  // namespace qv::tracking
