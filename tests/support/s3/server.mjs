// Local S3 stand-in for the tests: s3rver (objects, buckets, the expiry of
// presigned links) behind a small front on 127.0.0.1 that checks the
// Signature Version 4 of every presigned link with the AWS SDK's own signer
// (@smithy/signature-v4), since s3rver itself does not check V4 signatures.
// One bucket holds the objects given on the command line.
//
//   node server.mjs <data folder> <bucket> <key>=<file> ...
//
// Prints "port <n>" (the front's port) once the objects are in place.
// Credentials: S3RVER / S3RVER. A link with a wrong signature gets 403
// SignatureDoesNotMatch. Ends on SIGTERM.
import { createHash, createHmac } from "node:crypto";
import { readFileSync } from "node:fs";
import http from "node:http";
import S3rver from "s3rver";
import { S3Client, PutObjectCommand } from "@aws-sdk/client-s3";
import { SignatureV4 } from "@smithy/signature-v4";

const ACCESS_KEY = "S3RVER";
const SECRET_KEY = "S3RVER";
const [directory, bucket, ...objects] = process.argv.slice(2);

const backend = new S3rver({
  address: "127.0.0.1", port: 0, silent: true, directory,
  configureBuckets: [{ name: bucket }],
});
const { port: backendPort } = await backend.run();

class Sha256 {
  constructor(secret) {
    this.hash = secret ? createHmac("sha256", secret) : createHash("sha256");
  }
  update(data) { this.hash.update(data); }
  async digest() { return new Uint8Array(this.hash.digest()); }
}

// Signs the request again with the parameters the link claims and compares.
async function signatureMatches(req, url) {
  const q = Object.fromEntries(url.searchParams);
  const [, date, region, service] = (q["X-Amz-Credential"] || "").split("/");
  if (q["X-Amz-Credential"]?.split("/")[0] !== ACCESS_KEY || !date) return false;
  const query = { ...q };
  for (const k of ["X-Amz-Signature", "X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date",
                   "X-Amz-Expires", "X-Amz-SignedHeaders", "X-Amz-Content-Sha256"]) delete query[k];
  // The signer takes the payload hash from this header and hoists it back
  // into the query.
  const headers = { host: req.headers.host };
  if (q["X-Amz-Content-Sha256"]) headers["X-Amz-Content-Sha256"] = q["X-Amz-Content-Sha256"];
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(q["X-Amz-Date"] || "");
  if (!m) return false;
  const signer = new SignatureV4({
    credentials: { accessKeyId: ACCESS_KEY, secretAccessKey: SECRET_KEY },
    region, service, sha256: Sha256, uriEscapePath: false,
  });
  const signed = await signer.presign({
    method: req.method, protocol: "http:", hostname: "127.0.0.1", port: frontPort,
    path: url.pathname, query, headers,
  }, {
    signingDate: new Date(`${m[1]}-${m[2]}-${m[3]}T${m[4]}:${m[5]}:${m[6]}Z`),
    expiresIn: Number(q["X-Amz-Expires"]),
  });
  return signed.query["X-Amz-Signature"] === q["X-Amz-Signature"];
}

let frontPort = 0;
const front = http.createServer(async (req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.searchParams.has("X-Amz-Algorithm") && !(await signatureMatches(req, url))) {
    res.writeHead(403, { "Content-Type": "application/xml" });
    res.end("<Error><Code>SignatureDoesNotMatch</Code></Error>");
    return;
  }
  const forward = http.request({
    host: "127.0.0.1", port: backendPort, method: req.method, path: req.url, headers: req.headers,
  }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  forward.on("error", () => { res.writeHead(502); res.end(); });
  req.pipe(forward);
});
await new Promise((resolve) => front.listen(0, "127.0.0.1", resolve));
frontPort = front.address().port;

const client = new S3Client({
  region: "us-east-1", endpoint: `http://127.0.0.1:${backendPort}`, forcePathStyle: true,
  credentials: { accessKeyId: ACCESS_KEY, secretAccessKey: SECRET_KEY },
});
for (const entry of objects) {
  const at = entry.indexOf("=");
  await client.send(new PutObjectCommand({
    Bucket: bucket, Key: entry.slice(0, at), Body: readFileSync(entry.slice(at + 1)),
  }));
}
process.stdout.write(`port ${frontPort}\n`);
process.on("SIGTERM", async () => {
  front.close();
  await backend.close();
  process.exit(0);
});
