/*
 * Signs a download link for each new YARA, intel or Suricata output of one policy and puts it in
 * the matching Guru card. One table drives the loop: a row ties the output kind to its object key,
 * card title and card field. The bucket settings are checked once before the loop. A link that
 * fails to sign does not skip the card, which is then updated with an empty link.
 */
#include "app/presigned_cards.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "aws/presign.h"
#include "guru/card.h"
#include "helpers/log.h"

namespace app {
namespace {

// One output that can get a link and a card.
struct LinkedOutput {
  storage::OutputKind kind;
  std::string_view new_line;  // "New Yara: {}"
  std::string_view object;    // below the policy's name in the bucket
  std::string_view title;     // "{} yara-rules.yar" with the policy's name
  // Pointer to member, so that a row can name which field of the policy's Guru settings UpdateCard
  // receives.
  std::string storage::Guru::*card;
};

const LinkedOutput kLinkedOutputs[] = {
    {storage::OutputKind::YaraSource, "New Yara: {}", "yara-rules/yara_rules.yar",
     "{} yara-rules.yar", &storage::Guru::YaraID},
    {storage::OutputKind::Intel, "New Intel: {}", "intel-files/intel.dat", "{} intel.dat",
     &storage::Guru::IntelID},
    {storage::OutputKind::SuricataRules, "New Suricata: {}", "suricata-rulesets/suricata.rules",
     "{} suricata.rules", &storage::Guru::SuricataID},
};

// An unset variable and one set to empty both come back as an empty string, so callers test only
// for empty. The name is copied because getenv needs a terminating null, which a string_view does
// not promise.
std::string Environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string CardContent(std::string_view link) {
  return fmt::format("## For Tessarine Proof-of-Concepts only\n\n{}", link);
}

void PublishPresignedLinks(const storage::PolicyCFG& policy, const storage::BuildResult& result,
                           const RunContext& ctx) {
  const storage::S3& s3 = policy.AWSS3;
  if (!s3.EnabledPresignedURL) return;
  helpers::Info("  **** Processing S3 Presigned URLs and Guru Cards **");
  if (s3.Bucket.empty() || s3.Region.empty()) {
    helpers::Warning(
        "aws_s3 of policy {} needs both bucket and region for presigned links; no links or "
        "cards made",
        policy.Name);
    return;
  }
  aws::PresignOptions presign;
  presign.endpoint = Environment(kS3EndpointVariable);
  presign.clock = ctx.clock;
  guru::CardOptions card;
  // The default base URL of CardOptions stays unless the variable holds text.
  if (std::string url = Environment(kGuruURLVariable); !url.empty()) card.base_url = url;
  card.timeouts = ctx.DownloadTimeouts();
  card.debug = ctx.debug;

  for (const LinkedOutput& out : kLinkedOutputs) {
    const bool is_new = result.IsNew(out.kind);
    helpers::Info(fmt::runtime(out.new_line), is_new);
    if (!is_new) continue;
    // For a policy named lab, the intel row gives the key lab/intel-files/intel.dat.
    const std::string key = fmt::format("{}/{}", policy.Name, out.object);
    std::string link;
    if (auto signed_url =
            aws::PresignURL(s3.Bucket, s3.Region, key, s3.AccessKeyID, s3.SecretKey, presign)) {
      link = *signed_url;
    } else {
      helpers::Info("PresignURL failed: {}", signed_url.error().What());
    }
    if (!policy.Guru.Enabled) continue;
    guru::UpdateCard(policy.Guru.Username, policy.Guru.Token, policy.Guru.*out.card,
                     fmt::format(fmt::runtime(out.title), policy.Name), CardContent(link), card);
  }
}

}  // namespace app
