// The backend paths of the personal access and recovery flows, one set for
// the clients and the loopback stand-in alike, so the two cannot drift. Paths
// are below the portal base URL unless the name says sync; a trailing "/" is
// part of each. Read-backs add "?request_id=" to the path they read.
#pragma once

namespace qv::access::paths {

inline constexpr const char* kPersonalDataAccessState = "/portal/personal-data-access-state/";

inline constexpr const char* kReconstructionPreflights = "/portal/personal-authority-reconstruction/preflights/";
inline constexpr const char* kReconstructions = "/portal/personal-authority-reconstruction/reconstructions/";

inline constexpr const char* kAccessSetupStaging = "/portal/personal-access-setup-staging/";
inline constexpr const char* kAccessSetupStagingEnrollmentChallenges =
    "/portal/personal-access-setup-staging/enrollment-challenges/";

inline constexpr const char* kDekActivationLineage = "/portal/personal-dek-activation-lineage/";
inline constexpr const char* kDekActivationSelections = "/portal/personal-dek-activation-lineage/selections/";
inline constexpr const char* kPersonalDekWraps = "/portal/personal-dek-wraps/";
inline constexpr const char* kActivePersonalDekWrap = "/portal/personal-dek-wraps/active/";

inline constexpr const char* kSourceAuthorityEnrollment = "/portal/personal-source-authority-enrollment/";
inline constexpr const char* kSourceAuthorityEnrollmentChallenges =
    "/portal/personal-source-authority-enrollment/challenges/";
inline constexpr const char* kSourceAuthorityEnrollmentCommits = "/portal/personal-source-authority-enrollment/commits/";

inline constexpr const char* kUmkAuthorityLineage = "/portal/personal-umk-authority-lineage/";
inline constexpr const char* kUmkAuthorityLineageChallenges = "/portal/personal-umk-authority-lineage/challenges/";
inline constexpr const char* kUmkAuthorityLineageCommits = "/portal/personal-umk-authority-lineage/commits/";

inline constexpr const char* kSourcePackageAttestations = "/portal/personal-recovery/source-package-attestations/";
inline constexpr const char* kSourcePackageAttestationChallenges =
    "/portal/personal-recovery/source-package-attestations/challenges/";
inline constexpr const char* kSourcePackageAttestationCommits =
    "/portal/personal-recovery/source-package-attestations/commits/";

inline constexpr const char* kIdentityOwnershipPreflight = "/portal/personal-recovery/identity-ownership-preflight/";
inline constexpr const char* kIdentityOwnershipMutations = "/portal/personal-recovery/identity-ownership-mutations/";

inline constexpr const char* kRecoveryInspection = "/portal/personal-recovery/inspection/";
inline constexpr const char* kRecoveryOperations = "/portal/personal-recovery/operations/";

inline constexpr const char* kLatestUmkKeyId = "/portal/umk-wraps/latest-key-id/";

// On the sync base URL.
inline constexpr const char* kSyncPersonalHistorySnapshot = "/recovery/personal-history-snapshot/";

// The calls of the start-up authority check, in the order it may make them.
inline constexpr const char* kAuthorityCheck[] = {
    kLatestUmkKeyId, kActivePersonalDekWrap, kPersonalDataAccessState, kReconstructionPreflights, kReconstructions,
};

}  // namespace qv::access::paths
