// The bus names, object paths and interfaces of the freedesktop Secret Service
// and of the desktop portal's secret interface.
#pragma once

namespace qv::secret_service {

inline constexpr char kSecretServiceName[] = "org.freedesktop.secrets";
inline constexpr char kSecretServicePath[] = "/org/freedesktop/secrets";
inline constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
inline constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
inline constexpr char kPromptInterface[] = "org.freedesktop.Secret.Prompt";

inline constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
inline constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
inline constexpr char kPortalSecretInterface[] = "org.freedesktop.portal.Secret";

// The object path D-Bus uses for "none" (no collection, no prompt).
inline constexpr char kNoObject[] = "/";

}  // namespace qv::secret_service
