// The storage naming rule: table and column names are the record and field
// names in lower snake case. An upper-case letter that starts a word gets a
// "_" before it (not at the very start, not next to an existing "_"); a run of
// capitals is one word, except that its last capital starts the next word when
// a lower-case letter follows; a digit never starts a word; and common
// initialisms (API, HTTP, ID, IP, TLS, URL, ...) are first rewritten as
// capitalised words, the earlier entry of the list winning where two start at
// the same place. Examples: STIXTAXIIConfiguration -> stixtaxii_configuration,
// JA3doNotice -> ja3do_notice, HTTPSec -> http_sec, IPdoNotice -> ipdo_notice.
#pragma once

#include <string>
#include <string_view>

namespace storage {

std::string ToStorageName(std::string_view name);

}  // namespace storage
