// Shared set-up of the fuzz targets.
#pragma once

#include <fcntl.h>

#include <string_view>

#include "helpers/log.h"
#include "suricataRules/byte_source.h"
#include "suricataRules/rule_reader.h"

namespace fuzzsupport {

// Log lines (bad lines are logged by design) go nowhere.
inline void SilenceLog() {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  helpers::SetTerminalFds(null_fd, null_fd);
}

// A few rules of every shape for filters and modifiers to work on.
inline suricataRules::RuleList SampleRules() {
  static constexpr std::string_view kRules =
      "alert tcp $HOME_NET any -> $EXTERNAL_NET 80 (msg:\"ET one\"; content:\"a\\;b\"; "
      "classtype:trojan-activity; metadata:created_at 2024, signature_severity Major; sid:100; "
      "rev:1;)\n"
      "#alert udp any any -> any 53 (msg:\"ET two\"; flowbits:set,x; gid:1; sid:200; rev:1;)\n"
      "alert tcp any any -> any any (msg:\"three\"; flowbits:isset,x; xbits:set,y,track ip_src; "
      "hostbits:isset,h,track ip_dst; gid:3; sid:300;)\n"
      "drop ip [1.2.3.4,10.0.0.0/8] any -> any any (msg:\"ip\"; priority:3; noalert; sid:400;)\n"
      "#pass tls any any -> any any (msg:ja3; ja3.hash; content:\"abc\"; target:src_ip; "
      "threshold:type limit; sid:500;)\n";
  auto source = suricataRules::StringSource(kRules);
  suricataRules::RuleReader reader(*source);
  return suricataRules::ParseReader(reader);
}

inline bool PrintableAscii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace fuzzsupport
