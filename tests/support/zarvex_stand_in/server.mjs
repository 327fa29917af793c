// A stand-in for the Zarvex management server, for tests only.
//
//   node server.mjs <cert.pem> <key.pem>
//
// Listens on 127.0.0.1 on a free port over HTTPS and prints "port <n>" on
// standard output once it accepts connections. It serves the REST routes
// under /zarvex/v1/ and a GraphQL endpoint at /graph/query whose schema is
// written from the server's documented types, so every query and mutation a
// client sends is parsed and validated by graphql-js (a malformed document
// is answered with GraphQL errors, which the tests see). Uploads to the
// GraphQL endpoint follow the multipart-request convention (graphql-yoga).
//
// Control routes for the tests (no authentication):
//   POST /_setup   JSON that replaces the server's configuration and state:
//                  { version, username, password, sensorPolicies: [...],
//                    suricataPolicies: [...], intelPolicies: [...],
//                    yaraSources: [...], fileSources: [...],
//                    sensorList: [...], fail: {"METHOD /path": status},
//                    graphqlFail: ["fieldName", ...], instanceStatus: 200|202|...,
//                    pollStatus: answer to status polls after a 202 }
//   GET  /_state   the current state with every request it recorded.
import { createServer } from 'node:https';
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { createSchema, createYoga } from 'graphql-yoga';
import { GraphQLError } from 'graphql';

const [certPath, keyPath] = process.argv.slice(2);

let state = freshState({});

function freshState(cfg) {
  return {
    version: cfg.version ?? '28.3.0',
    username: cfg.username ?? 'admin',
    password: cfg.password ?? 'secret',
    token: 'tok-' + Math.random().toString(36).slice(2),
    sensorPolicies: cfg.sensorPolicies ?? [],
    suricataPolicies: cfg.suricataPolicies ?? [],
    intelPolicies: cfg.intelPolicies ?? [],
    yaraSources: cfg.yaraSources ?? [],
    fileSources: cfg.fileSources ?? [],
    sensorList: cfg.sensorList ?? [],
    fail: cfg.fail ?? {},
    graphqlFail: cfg.graphqlFail ?? [],
    instanceStatus: cfg.instanceStatus ?? 200,
    pollStatus: cfg.pollStatus ?? 200,
    nextId: 1000,
    files: [],        // every file stored: {id, store, name, size, sha256}
    requests: [],     // every request: {method, path, query, auth, userAgent}
    puts: [],         // JSON bodies of PUT requests: {path, body}
    graphql: [],      // GraphQL operations: {operationName, query, variables}
    instancePushes: [], // pushes through the server: {uid, path, query, field, filename, size}
    bundles: [],
  };
}

function newId() { return state.nextId++; }

function fileRecord(store, name, buf) {
  const rec = {
    id: newId(), store, name, size: buf.length,
    sha256: createHash('sha256').update(buf).digest('hex'),
  };
  state.files.push(rec);
  return rec;
}

// ---- GraphQL -----------------------------------------------------------------

const typeDefs = /* GraphQL */ `
  scalar File
  scalar Time

  type StoredFile { id: Int! name: String! hash: String sizeBytes: Int tenantID: Int }

  type Intel { id: Int! name: String! fileID: Int description: String }
  type IntelPolicy { id: Int! name: String! intels: [Intel!]! }
  type IntelPolicyList { intelPolicies: [IntelPolicy!]! }
  input IntelPolicyQuery { search: String }
  input NewIntel { name: String! enabled: Boolean! intelPolicyID: Int! fileID: Int! }
  input UpdateIntel { id: Int! fileID: Int! }

  type YaraRuleset {
    inUse: Boolean id: Int! name: String description: String file: StoredFile fileID: Int
    sources: [Int!] isProcessing: Boolean processingError: String
    createdAt: Time createdBy: String updatedAt: Time updatedBy: String
  }
  type YaraSource {
    id: Int! name: String! description: String enabled: Boolean namespace: String fileID: Int
    file: StoredFile rulesets: [YaraRuleset!] interval: Int inUse: Boolean
    createdAt: Time createdBy: String updatedAt: Time updatedBy: String
  }
  type YaraSourceList { count: Int! sources: [YaraSource!]! }
  input NewYaraSource { name: String! namespace: String file: File }
  input UpdateYaraSource { id: Int! name: String namespace: String file: File }

  enum FileSourceType { INPUT INTEL }
  type FileSource {
    alias: String createdAt: Time createdBy: String description: String enabled: Boolean
    file: StoredFile fileId: Int id: Int! name: String! tenantID: Int type: FileSourceType
    updatedAt: Time updatedBy: String
  }
  type FileSourceList { sources: [FileSource!]! }
  input FileSourceQuery { type: FileSourceType }
  input NewFileSource {
    enabled: Boolean! name: String! alias: String! description: String type: FileSourceType!
    file: File
  }
  input UpdateFileSource {
    id: Int! name: String alias: String type: FileSourceType enabled: Boolean file: File
  }

  type Query {
    intelPolicies(input: IntelPolicyQuery): IntelPolicyList!
    yaraSources: YaraSourceList!
    fileSources(input: FileSourceQuery): FileSourceList!
  }
  type Mutation {
    createIntel(input: NewIntel!): Intel!
    updateIntel(input: UpdateIntel!): Intel!
    createYaraSource(input: NewYaraSource!): YaraSource!
    updateYaraSource(input: UpdateYaraSource!): YaraSource!
    createFileSource(input: NewFileSource!): FileSource!
    updateFileSource(input: UpdateFileSource!): FileSource!
  }
`;

function guard(field) {
  if (state.graphqlFail.includes(field)) {
    throw new GraphQLError(`${field} refused by the stand-in`, { extensions: { code: 'STAND_IN' } });
  }
}

async function storeUpload(store, file) {
  if (!file) throw new GraphQLError('no file uploaded', { extensions: { code: 'NO_FILE' } });
  const buf = Buffer.from(await file.arrayBuffer());
  return fileRecord(store, file.name, buf);
}

function asStored(rec) {
  return rec ? { id: rec.id, name: rec.name, hash: rec.sha256, sizeBytes: rec.size, tenantID: 1 } : null;
}

const resolvers = {
  Query: {
    intelPolicies: (_, { input }) => {
      guard('intelPolicies');
      const search = input?.search ?? '';
      return { intelPolicies: state.intelPolicies.filter((p) => p.name.includes(search)) };
    },
    yaraSources: () => {
      guard('yaraSources');
      return { count: state.yaraSources.length, sources: state.yaraSources };
    },
    fileSources: (_, { input }) => {
      guard('fileSources');
      return { sources: state.fileSources.filter((s) => !input?.type || s.type === input.type) };
    },
  },
  Mutation: {
    createIntel: (_, { input }) => {
      guard('createIntel');
      const policy = state.intelPolicies.find((p) => p.id === input.intelPolicyID);
      if (!policy) throw new GraphQLError('no such intel policy');
      const intel = { id: newId(), name: input.name, fileID: input.fileID, description: '' };
      policy.intels.push(intel);
      return intel;
    },
    updateIntel: (_, { input }) => {
      guard('updateIntel');
      for (const p of state.intelPolicies) {
        const intel = p.intels.find((i) => i.id === input.id);
        if (intel) { intel.fileID = input.fileID; return intel; }
      }
      throw new GraphQLError('no such intel');
    },
    createYaraSource: async (_, { input }) => {
      guard('createYaraSource');
      const rec = await storeUpload('yara', input.file);
      const src = { id: newId(), name: input.name, namespace: input.namespace ?? '', enabled: true,
        fileID: rec.id, file: asStored(rec), rulesets: [] };
      state.yaraSources.push(src);
      return src;
    },
    updateYaraSource: async (_, { input }) => {
      guard('updateYaraSource');
      const src = state.yaraSources.find((s) => s.id === input.id);
      if (!src) throw new GraphQLError('no such YARA source');
      const rec = await storeUpload('yara', input.file);
      Object.assign(src, { name: input.name ?? src.name, namespace: input.namespace ?? src.namespace,
        fileID: rec.id, file: asStored(rec) });
      return src;
    },
    createFileSource: async (_, { input }) => {
      guard('createFileSource');
      const rec = await storeUpload('input', input.file);
      const src = { id: newId(), name: input.name, alias: input.alias, description: input.description,
        type: input.type, enabled: input.enabled, fileId: rec.id, file: asStored(rec) };
      state.fileSources.push(src);
      return src;
    },
    updateFileSource: async (_, { input }) => {
      guard('updateFileSource');
      const src = state.fileSources.find((s) => s.id === input.id);
      if (!src) throw new GraphQLError('no such file source');
      const rec = await storeUpload('input', input.file);
      Object.assign(src, { name: input.name ?? src.name, alias: input.alias ?? src.alias,
        type: input.type ?? src.type, enabled: input.enabled ?? src.enabled, fileId: rec.id,
        file: asStored(rec) });
      return src;
    },
  },
};

const yoga = createYoga({
  schema: createSchema({ typeDefs, resolvers }),
  graphqlEndpoint: '/graph/query',
  graphiql: false,
  logging: false,
  maskedErrors: false,
  plugins: [{
    onParams({ params }) {
      state.graphql.push({ operationName: params.operationName ?? null, query: params.query,
        variables: params.variables ?? null });
    },
  }],
});

// ---- REST --------------------------------------------------------------------

const suricataStores = {
  suricata: 'suricata.rules', 'suricata-yaml': 'suricata.yaml',
  'suricata-reference': 'reference.config', 'suricata-threshold': 'threshold.config',
  'suricata-classification': 'classification.config', intel: 'intel.dat',
};

function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(text);
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks);
}

async function formData(req, buf) {
  const request = new Request('https://stand-in' + req.url, {
    method: 'POST', headers: { 'content-type': req.headers['content-type'] ?? '' }, body: buf,
  });
  return request.formData();
}

async function rest(req, res, url) {
  const path = url.pathname;
  const m = req.method;
  const buf = await readBody(req);
  let match;

  if (m === 'POST' && path === '/zarvex/v1/login') {
    let login;
    try { login = JSON.parse(buf.toString()); } catch { return send(res, 400, { error: 'bad JSON' }); }
    if (login.Username !== state.username || login.Password !== state.password)
      return send(res, 401, { error: 'invalid credentials' });
    return send(res, 200, { token: state.token });
  }
  if (m === 'GET' && path === '/zarvex/v1/info') return send(res, 200, { server_version: state.version });
  if (m === 'GET' && path === '/zarvex/v1/sensor/policy/list')
    return send(res, 200, state.sensorPolicies.map(({ id, name, description }) => ({ id, name, description })));
  if ((match = path.match(/^\/zarvex\/v1\/sensor\/policy\/(\d+)(\/config)?$/))) {
    const policy = state.sensorPolicies.find((p) => p.id === Number(match[1]));
    if (!policy) return send(res, 404, { error: 'no such sensor policy' });
    if (m === 'GET') return send(res, 200, policy);
    if (m === 'PUT') {
      const body = JSON.parse(buf.toString());
      state.puts.push({ path, body });
      if (match[2]) {
        policy.config = { ...(policy.config ?? {}), ...body, configuration:
          { ...(policy.config?.configuration ?? {}), ...(body.configuration ?? {}) } };
      } else {
        if (body.configuration) policy.configuration = { ...(policy.configuration ?? {}), ...body.configuration };
        if (body['bundle.id'] !== undefined) policy.bundleId = body['bundle.id'];
      }
      return send(res, 200, policy);
    }
  }
  if (m === 'GET' && path === '/zarvex/v1/suricata/policies') return send(res, 200, state.suricataPolicies);
  if ((match = path.match(/^\/zarvex\/v1\/suricata\/(\d+)$/)) && m === 'PUT') {
    const policy = state.suricataPolicies.find((p) => p.id === Number(match[1]));
    if (!policy) return send(res, 404, { error: 'no such suricata policy' });
    const body = JSON.parse(buf.toString());
    state.puts.push({ path, body });
    Object.assign(policy, body);
    return send(res, 204, '');
  }
  if ((match = path.match(/^\/zarvex\/v1\/filemgr\/stores\/([a-z-]+)$/)) && m === 'POST') {
    const store = match[1];
    if (!(store in suricataStores)) return send(res, 404, { error: 'no such store' });
    const form = await formData(req, buf);
    const file = form.get('content');
    if (!file || typeof file === 'string') return send(res, 400, { error: 'no content part' });
    const rec = fileRecord(store, form.get('name') ?? file.name, Buffer.from(await file.arrayBuffer()));
    return send(res, 201, { id: rec.id, name: rec.name, hash: rec.sha256 });
  }
  if (m === 'PUT' && path === '/zarvex/v1/sensor/bundle') {
    const form = await formData(req, buf);
    const file = form.get('file');
    if (!file || typeof file === 'string') return send(res, 400, { error: 'no file part' });
    const rec = fileRecord('bundle', file.name, Buffer.from(await file.arrayBuffer()));
    state.bundles.push({ id: rec.id, name: form.get('name'), description: form.get('description') });
    return send(res, 201, { id: rec.id });
  }
  if (m === 'GET' && path === '/zarvex/v1/class/sensor/list') return send(res, 200, state.sensorList);
  if ((match = path.match(/^\/zarvex\/v1\/sensor\/instance\/([^/]+)(\/.*)$/)) && m === 'PUT') {
    const form = await formData(req, buf);
    let field = null; let file = null;
    for (const [k, v] of form.entries()) if (typeof v !== 'string') { field = k; file = v; }
    if (!file) return send(res, 400, { error: 'no file part' });
    const content = Buffer.from(await file.arrayBuffer());
    state.instancePushes.push({ uid: decodeURIComponent(match[1]), path: match[2],
      query: Object.fromEntries(url.searchParams), field, filename: file.name, size: content.length,
      sha256: createHash('sha256').update(content).digest('hex') });
    if (state.instanceStatus === 202)
      return send(res, 202, '', { Location: `https://${req.headers.host}/zarvex/v1/status/${newId()}` });
    return send(res, state.instanceStatus, { ok: true });
  }
  if (m === 'GET' && path.startsWith('/zarvex/v1/status/')) return send(res, state.pollStatus, { status: 'done' });
  return send(res, 404, { error: `no route ${m} ${path}` });
}

const server = createServer({ cert: readFileSync(certPath), key: readFileSync(keyPath) }, async (req, res) => {
  try {
    const url = new URL(req.url, 'https://stand-in');
    if (url.pathname === '/_setup' && req.method === 'POST') {
      state = freshState(JSON.parse((await readBody(req)).toString()));
      return send(res, 200, { token: state.token });
    }
    if (url.pathname === '/_state') return send(res, 200, state);

    const auth = req.headers.authorization ?? '';
    state.requests.push({ method: req.method, path: url.pathname, query: url.search, auth,
      userAgent: req.headers['user-agent'] ?? '', contentType: req.headers['content-type'] ?? '' });
    const failure = state.fail[`${req.method} ${url.pathname}`];
    if (failure) { await readBody(req); return send(res, failure, { error: 'failure set by the test' }); }
    if (url.pathname !== '/zarvex/v1/login' && auth !== `Bearer ${state.token}`) {
      await readBody(req);
      return send(res, 401, { error: 'missing or wrong bearer token' });
    }
    if (url.pathname === '/graph/query') return yoga(req, res);
    return await rest(req, res, url);
  } catch (e) {
    send(res, 500, { error: String(e?.stack ?? e) });
  }
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
