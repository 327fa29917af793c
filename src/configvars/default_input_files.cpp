/*
 * Keeps the seed rows in one constexpr table and hands out a read-only view of it; copying or
 * writing them is left to the caller.
 */
#include "configvars/default_input_files.h"

#include <array>

namespace configvars {

namespace {

// The stated size 12 must match the rows: an extra row fails to compile, a missing one leaves an
// entry with an empty name.
constexpr std::array<DefaultFile, 12> kDefaultInputFiles{{
    {"allowlist_dns_servers.tsv", "#fields\tcidr"},
    {"allowlist_scanners.tsv", "#fields\tcidr"},
    {"allowlist_vpn_subnets.tsv", "#fields\tcidr"},
    {"allowlist_remote_access_subnets.tsv", "#fields\tcidr"},
    {"allowlist_user_agents.tsv", "#fields\tname"},
    {"allowlist_ja3_clients.tsv", "#fields\tname"},
    {"allowlist_software.tsv", "#fields\tname"},
    {"allowlist_domains.tsv", "#fields\tdomain"},
    {"allowlist_mime_types.tsv", "#fields\tmime_type"},
    {"allowlist_hosts.tsv", "#fields\thost"},
    {"allowlist_uris.tsv", "#fields\turi"},
    {"trusted_domains.tsv", "#fields\ttrusted_domain\nmicrosoft.com\ngoogle.com\n"},
}};

}  // namespace

// The span stays valid for the whole run, since the table has static storage.
std::span<const DefaultFile> DefaultInputFiles() {
  return kDefaultInputFiles;
}

}  // namespace configvars
