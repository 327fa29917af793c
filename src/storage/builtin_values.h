// Fixed values that several records, the built-in documents and the first
// records of a new policy or installation share.
#pragma once

#include <string_view>

namespace storage {

// The document file name used when the global configuration names none.
inline constexpr std::string_view kDefaultDocumentFile = "db-config.yaml";

// The two built-in rule sources of a new policy.
inline constexpr std::string_view kTessarineSourceName = "Tessarine";
inline constexpr std::string_view kTessarineRulesURL =
    "https://rules.tessarine.com/rules/tessarine.rules";
inline constexpr std::string_view kETOpenSourceName = "ET/Open";
inline constexpr std::string_view kETOpenURL =
    "https://rules.emergingthreats.net/open/suricata-6.0/emerging.rules.tar.gz";

// Service addresses used as declared defaults and in the default documents.
inline constexpr std::string_view kPublicSuffixURL =
    "https://publicsuffix.org/list/effective_tld_names.dat";
inline constexpr std::string_view kOTXURL = "https://otx.alienvault.com";
inline constexpr std::string_view kMandiantHost = "api.intelligence.mandiant.com";
inline constexpr std::string_view kMandiantURL = "https://api.intelligence.mandiant.com";
inline constexpr std::string_view kISightHost = "api.isightpartners.com";
inline constexpr std::string_view kAxoniusDemoHost = "demo.axonius.com";

}  // namespace storage
