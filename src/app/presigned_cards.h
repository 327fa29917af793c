// Presigned download links written into knowledge-base cards: for each new
// YARA file, intel file and rule set of a policy (in that order) a 7-day S3
// link to the object <policy>/yara-rules/yara_rules.yar,
// <policy>/intel-files/intel.dat or <policy>/suricata-rulesets/suricata.rules
// (aws/presign.h), written into the policy's Guru card for that output
// (guru/card.h) when `guru.enabled`. Placing the files in the bucket is
// outside this program.
//
// Runs only when `aws_s3.enabled_presigned_url` is set. Logs "  **** Processing
// S3 Presigned URLs and Guru Cards **", then "New Yara: <bool>", "New Intel:
// <bool>", "New Suricata: <bool>". A link that cannot be signed logs
// "PresignURL failed: <cause>" and the card gets the heading line only. An
// `aws_s3` section without bucket or region logs one line naming them and
// creates no link and no card. Nothing here stops deployment.
//
// Outside addresses: AWS's S3 endpoint of the region and
// https://api.getguru.com, unless the environment variables
// TESSARINE_UPDATE_S3_ENDPOINT and TESSARINE_UPDATE_GURU_URL name others (for
// tests and private mirrors only).
//
// Thread use: the run cycle's thread.
#pragma once

#include <string_view>

#include "app/run_context.h"
#include "storage/config_records.h"
#include "storage/sensor_records.h"

namespace app {

inline constexpr std::string_view kS3EndpointVariable = "TESSARINE_UPDATE_S3_ENDPOINT";
inline constexpr std::string_view kGuruURLVariable = "TESSARINE_UPDATE_GURU_URL";

// The card text: the heading, two line breaks and the link.
std::string CardContent(std::string_view link);

void PublishPresignedLinks(const storage::PolicyCFG& policy, const storage::BuildResult& result,
                           const RunContext& ctx);

}  // namespace app
