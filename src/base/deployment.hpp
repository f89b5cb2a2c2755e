#pragma once
// The organisation's deployment values: the defaults of flags that name hosts,
// accounts and prefixes. Change them here and nowhere else.

namespace tolvex::deployment {

// Filled in by the families that use them.

// Chat, search and log services (matrix-send/read/rooms, search, codesearch, logs).
inline constexpr const char* kMatrixHomeserverUrl = "https://matrix.hvlt.dev";
inline constexpr const char* kTypesenseHost = "typesense.search.svc.cluster.local:8108";
inline constexpr const char* kSourcebotHost = "sourcebot.hvlt.dev";
inline constexpr const char* kLokiUrl = "http://loki.monitoring.svc.cluster.local:3100";

// Webhook relay and the repository slots register for (agent register/
// deregister/wakeup, dispatcher run).
inline constexpr const char* kRelayUrl = "https://relay.hvlt.dev";
inline constexpr const char* kDefaultRepo = "brennix/tolvex";

// Account provisioning (forgejo provision, matrix provision, keycloak add-user).
inline constexpr const char* kBotEmailDomain = "hvlt.dev";
inline constexpr const char* kMatrixServerName = "hvlt.dev";  // bare domain, as in MXIDs
inline constexpr const char* kMasNamespace = "matrix";
inline constexpr const char* kMasWorkload = "deployment/matrix-matrix-authentication-service";
// What the Matrix Authentication Service puts before its compatibility tokens.
inline constexpr const char* kMasCompatTokenPrefix = "mct_";
inline constexpr const char* kKeycloakRealm = "kube";
inline constexpr const char* kKeycloakNamespace = "authentication";
inline constexpr const char* kKeycloakWorkload = "statefulset/keycloak";
// Inside the Keycloak workload.
inline constexpr const char* kKcadmPath = "/opt/bitnami/keycloak/bin/kcadm.sh";
inline constexpr const char* kKcadmConfig = "/tmp/kcadm.config";
inline constexpr const char* kKeycloakInternalUrl = "http://localhost:8080";
inline constexpr const char* kKeycloakAdminRealm = "master";
inline constexpr const char* kKeycloakAdminUser = "keycloak";

// The forge (every forge command's --host default; a bare host name, the
// scheme is always https).
inline constexpr const char* kForgejoHost = "git.hvlt.dev";

}  // namespace tolvex::deployment
