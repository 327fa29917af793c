#include "suricataRules/intel_extract.h"

#include "helpers/log.h"
#include "suricataRules/text.h"

namespace suricataRules {

namespace {

bool QualifiesIP(std::string_view address) {
  return !address.empty() && (address[0] == '[' || (address[0] >= '0' && address[0] <= '9'));
}

std::string_view StripBrackets(std::string_view s) {
  if (s.size() >= 2 &&
      ((s.front() == '[' && s.back() == ']') || (s.front() == '{' && s.back() == '}'))) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

zeek::Record Row(const Rule& r, std::string_view indicator, std::string_view type,
                 const std::string& notice) {
  return zeek::Record{
      {"indicator", std::string(indicator)},
      {"indicator_type", std::string(type)},
      {"meta.source", fmt::format("Suricata ruleset {}", r.SID)},
      {"meta.desc", std::string(r.Msg)},
      {"meta.do_notice", notice},
      {"meta.category", std::string(r.Classtype)},
  };
}

void ExtractIP(const Rule& r, const std::string& notice, std::vector<zeek::Record>& rows) {
  for (std::string_view address : {r.SrcAddress, r.DestAddress}) {
    if (!QualifiesIP(address)) continue;
    std::string_view list = StripBrackets(address);
    while (true) {
      size_t comma = list.find(',');
      std::string_view piece = list.substr(0, comma);
      rows.push_back(
          Row(r, piece, piece.find('/') != std::string_view::npos ? "Intel::SUBNET" : "Intel::ADDR",
              notice));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
}

void ExtractJA3(const Rule& r, const std::string& notice, std::vector<zeek::Record>& rows) {
  std::vector<RuleOption> options = r.Options();
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    std::string_view name = options[i].Option;
    if (name != "ja3.hash" && name != "ja3_hash" && name != "ja3s.hash") continue;
    const RuleOption& next = options[i + 1];
    if (next.Option != "content") continue;
    rows.push_back(Row(r, Unquote(next.Args), "Intel::JA3", notice));
  }
}

}  // namespace

tu::Result<zeek::InputData> ExtractAtomicIntel(RuleList& rules, std::string_view kind,
                                               bool do_notice) {
  zeek::InputData out;
  out.fields = {"indicator", "indicator_type", "meta.source",
                "meta.desc", "meta.do_notice", "meta.category"};
  const std::string notice = do_notice ? "T" : "F";
  const bool ip = kind == kExtractIP;
  const bool ja3 = kind == kExtractJA3;
  size_t disabled = 0;
  if (ip || ja3) {
    for (Rule& r : rules) {
      if (!r.Enabled) continue;
      size_t before = out.data.size();
      if (ip && r.Protocol == "ip") {
        ExtractIP(r, notice, out.data);
      } else if (ja3 && r.Protocol == "tls") {
        ExtractJA3(r, notice, out.data);
      }
      if (out.data.size() > before) {
        r.Enabled = false;
        ++disabled;
      }
    }
  }
  helpers::Info(
      "Extracted {} rules from the Suricata ruleset:\n disabled {} Suricata rules\n created {} "
      "Intel rules",
      kind, disabled, out.data.size());
  return out;
}

}  // namespace suricataRules
