/*
 * Turns rules into Zeek intelligence rows and disables each rule that gave at least one row. The
 * kind passed to the constructor picks the source: the header addresses of "ip" rules or the JA3
 * hashes in the options of "tls" rules. Apply collects rows under an order key, and Finish, called
 * after the last Apply, sorts them by that key and hands them over.
 */
#include "suricataRules/intel_extract.h"

#include <algorithm>
#include <tuple>

#include "helpers/log.h"
#include "suricataRules/held_log.h"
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
  // Written as i + 1 < size because size() - 1 would wrap around for a rule without options. The
  // hash is taken only from a "content" option directly after the JA3 keyword.
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    std::string_view name = options[i].Option;
    if (name != "ja3.hash" && name != "ja3_hash" && name != "ja3s.hash") continue;
    const RuleOption& next = options[i + 1];
    if (next.Option != "content") continue;
    rows.push_back(Row(r, Unquote(next.Args), "Intel::JA3", notice));
  }
}

}  // namespace

IntelExtraction::IntelExtraction(std::string_view kind, bool do_notice)
    : kind_(kind),
      notice_(do_notice ? "T" : "F"),
      ip_(kind == kExtractIP),
      ja3_(kind == kExtractJA3) {}

bool IntelExtraction::Apply(Rule& r, const RuleKey& order) {
  if (!r.Enabled) return false;
  std::vector<zeek::Record> rows;
  if (ip_ && r.Protocol == "ip") {
    ExtractIP(r, notice_, rows);
  } else if (ja3_ && r.Protocol == "tls") {
    ExtractJA3(r, notice_, rows);
  }
  // A rule that gave no row stays enabled, since no Intel row would stand in for it.
  if (rows.empty()) return false;
  for (auto& row : rows) rows_.emplace_back(order, std::move(row));
  r.Enabled = false;
  ++disabled_;
  return true;
}

zeek::InputData IntelExtraction::Finish() {
  zeek::InputData out;
  out.fields = {"indicator", "indicator_type", "meta.source",
                "meta.desc", "meta.do_notice", "meta.category"};
  // The rows of one rule share a key, so the sort must be stable to keep them as extracted, source
  // address before destination address.
  std::stable_sort(rows_.begin(), rows_.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.SID, a.first.GID, a.first.Rev) <
           std::tie(b.first.SID, b.first.GID, b.first.Rev);
  });
  out.data.reserve(rows_.size());
  for (auto& row : rows_) out.data.push_back(std::move(row.second));
  rows_.clear();
  steplog::Info(
      "Extracted {} rules from the Suricata ruleset:\n disabled {} Suricata rules\n created {} "
      "Intel rules",
      kind_, disabled_, out.data.size());
  return out;
}

tu::Result<zeek::InputData> ExtractAtomicIntel(RuleList& rules, std::string_view kind,
                                               bool do_notice) {
  IntelExtraction extraction(kind, do_notice);
  // The list position as the key keeps the rows in list order.
  for (size_t i = 0; i < rules.size(); ++i) extraction.Apply(rules[i], RuleKey{0, i, 0});
  return extraction.Finish();
}

}  // namespace suricataRules
