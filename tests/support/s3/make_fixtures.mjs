// Writes presigned_fixtures.json: presigned GET links made by the AWS SDK
// for fixed inputs and signing times. The C++ tests compare the program's
// own links with these. Run with `node make_fixtures.mjs` after `npm ci`.
import { writeFileSync } from "node:fs";
import { S3Client, GetObjectCommand } from "@aws-sdk/client-s3";
import { getSignedUrl } from "@aws-sdk/s3-request-presigner";

const cases = [
  {
    name: "virtual-hosted bucket",
    bucket: "tessarine-poc", region: "us-east-1", key: "lab/suricata-rulesets/suricata.rules",
    access_key_id: "AKIDEXAMPLE", secret_key: "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
    time: "2026-12-15T09:30:00Z",
  },
  {
    name: "key needing percent-encoding",
    bucket: "sensor-content", region: "eu-west-1", key: "my policy/intel-files/intel+v2 (new)~.dat",
    access_key_id: "AKIAIOSFODNN7EXAMPLE", secret_key: "je7MtGbClwBF/2Zp9Utk/h3yCo8nvbEXAMPLEKEY",
    time: "2025-03-05T14:07:09Z",
  },
  {
    name: "dotted bucket goes path style",
    bucket: "content.example.org", region: "ap-southeast-2", key: "lab/yara-rules/yara_rules.yar",
    access_key_id: "AKIDEXAMPLE", secret_key: "secret",
    time: "2024-01-31T23:59:59Z",
  },
  {
    name: "custom endpoint, path style",
    bucket: "poc", region: "us-west-2", key: "lab/intel-files/intel.dat",
    access_key_id: "S3RVER", secret_key: "S3RVER", endpoint: "http://127.0.0.1:4569",
    time: "2026-06-01T00:00:00Z",
  },
];

const out = [];
for (const c of cases) {
  const client = new S3Client({
    region: c.region,
    credentials: { accessKeyId: c.access_key_id, secretAccessKey: c.secret_key },
    ...(c.endpoint ? { endpoint: c.endpoint, forcePathStyle: true } : {}),
  });
  const url = await getSignedUrl(client, new GetObjectCommand({ Bucket: c.bucket, Key: c.key }), {
    expiresIn: 604800,
    signingDate: new Date(c.time),
  });
  out.push({ ...c, url });
}
writeFileSync("presigned_fixtures.json", JSON.stringify(out, null, 2) + "\n");
