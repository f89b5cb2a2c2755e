// A stand-in for the Kubernetes API server, as much of it as the
// dispatcher's scaler uses: the scale subresource of one StatefulSet, over
// HTTPS, behind a bearer token, with the API server's Status replies. Every
// Scale it takes or gives is checked against the autoscaling/v1 schema. As
// the replicas change it starts and stops real processes the way a
// StatefulSet does (ordinals from 0 up, the highest removed first), and
// before stopping one it asks the dispatcher whether that slot is busy:
// removing a busy slot is recorded as a violation.
//
// Usage: node fake_kube_api.mjs CONFIG.json, where the config holds
//   cert, key          PEM files of the server's certificate and key
//   tokenFile          the token callers must present (read at each request)
//   namespace, name    the StatefulSet
//   replicas           its replicas at start
//   podCommand         argv of a pod, {ordinal} and {name} replaced
//   podLogDir          where each pod's output goes (NAME.log)
//   dispatcherUrl, dispatcherTokenFile   GET /slots before stopping a pod
//   portFile           written with the port once listening (also on stdout)
//
// Test endpoints (no token): GET /fake/violations, GET /fake/pods,
// GET /fake/requests, PUT /fake/replicas {"replicas": N} (kubectl scale).
import { spawn } from "node:child_process";
import { createWriteStream, readFileSync, renameSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(resolve(here, "../deploy"), "package.json"));
const { Scale } = require("kubernetes-models/autoscaling/v1/Scale");

const config = JSON.parse(readFileSync(process.argv[2], "utf8"));
const { namespace, name } = config;
const scalePath = `/apis/apps/v1/namespaces/${namespace}/statefulsets/${name}/scale`;
const user = `system:serviceaccount:${namespace}:dispatcher`;

let specReplicas = config.replicas ?? 0;
const pods = new Map();  // ordinal -> child process
const violations = [];
const requests = [];
let generation = 1;

function log(line) {
  process.stderr.write(`fake-kube-api: ${line}\n`);
}

// A Status object as the API server sends it with an error.
function status(res, code, reason, message) {
  send(res, code, { kind: "Status", apiVersion: "v1", metadata: {}, status: "Failure", message, reason,
    code });
}

function send(res, code, body) {
  const text = JSON.stringify(body);
  res.writeHead(code, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

function scaleObject() {
  const s = new Scale({
    apiVersion: "autoscaling/v1",
    kind: "Scale",
    metadata: { name, namespace, uid: "0b9c3f0e-5c1a-4b8e-9f55-6d2b7b8f0a11", resourceVersion: String(generation),
      creationTimestamp: "2026-12-01T00:00:00Z" },
    spec: { replicas: specReplicas },
    status: { replicas: pods.size, selector: `app.kubernetes.io/name=${name}` },
  });
  s.validate();
  return s.toJSON();
}

// Starting and stopping pods, one change at a time, as the controller does.
let reconciling = Promise.resolve();
function reconcile() {
  reconciling = reconciling.then(async () => {
    for (let n = 0; n < specReplicas; n++) if (!pods.has(n)) startPod(n);
    for (let n = Math.max(...pods.keys(), -1); n >= specReplicas; n--) if (pods.has(n)) await stopPod(n);
  }).catch((e) => log(`reconcile: ${e.stack ?? e}`));
  return reconciling;
}

function startPod(n) {
  const pod = `${name}-${n}`;
  const argv = config.podCommand.map((a) => a.replaceAll("{ordinal}", String(n)).replaceAll("{name}", pod));
  const out = createWriteStream(join(config.podLogDir, `${pod}.log`), { flags: "a" });
  const child = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "pipe", "pipe"] });
  // Two streams into one file: neither may end it while the other writes.
  child.stdout.pipe(out, { end: false });
  child.stderr.pipe(out, { end: false });
  out.on("error", (e) => log(`${pod}: log: ${e.message}`));
  child.on("close", () => out.end());
  child.exited = new Promise((r) => child.on("exit", r));
  child.on("error", (e) => log(`${pod}: ${e.message}`));
  pods.set(n, child);
  log(`started ${pod} (pid ${child.pid})`);
}

async function stopPod(n) {
  const pod = `${name}-${n}`;
  const busy = await slotBusy(pod);
  if (busy !== false) {
    const v = { pod, reason: busy === true ? "busy when removed" : `could not ask the dispatcher: ${busy}` };
    violations.push(v);
    log(`VIOLATION: ${pod} ${v.reason}`);
  }
  const child = pods.get(n);
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
  await child.exited;
  clearTimeout(timer);
  pods.delete(n);
  log(`stopped ${pod}`);
}

// true, false, or why the dispatcher could not say.
async function slotBusy(pod) {
  if (!config.dispatcherUrl) return false;
  try {
    const token = readFileSync(config.dispatcherTokenFile, "utf8").trim();
    const r = await fetch(`${config.dispatcherUrl}/slots`, { headers: { Authorization: `Bearer ${token}` } });
    if (!r.ok) return `HTTP ${r.status}`;
    const body = await r.json();
    return body.slots?.[pod]?.status === "busy";
  } catch (e) {
    return e.message;
  }
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks).toString("utf8");
}

async function fake(req, res, url) {
  if (req.method === "GET" && url.pathname === "/fake/violations") return send(res, 200, violations);
  if (req.method === "GET" && url.pathname === "/fake/pods")
    return send(res, 200, [...pods.keys()].sort((a, b) => a - b).map((n) => `${name}-${n}`));
  if (req.method === "GET" && url.pathname === "/fake/requests") return send(res, 200, requests);
  if (req.method === "PUT" && url.pathname === "/fake/replicas") {
    const n = JSON.parse(await readBody(req)).replicas;
    if (!Number.isInteger(n) || n < 0) return send(res, 400, { error: "replicas: a count" });
    specReplicas = n;
    generation++;
    await reconcile();
    return send(res, 200, scaleObject());
  }
  return send(res, 404, { error: "no such fake endpoint" });
}

async function api(req, res, url) {
  const token = readFileSync(config.tokenFile, "utf8").trim();
  if (req.headers.authorization !== `Bearer ${token}`) return status(res, 401, "Unauthorized", "Unauthorized");
  const m = /^\/apis\/apps\/v1\/namespaces\/([^/]+)\/statefulsets\/([^/]+)\/scale$/.exec(url.pathname);
  const verb = { GET: "get", PATCH: "patch", PUT: "update" }[req.method] ?? req.method.toLowerCase();
  // The Role grants get and patch of this one StatefulSet's scale, nothing else.
  if (!m || url.pathname !== scalePath || !["get", "patch"].includes(verb)) {
    const what = m ? `statefulsets.apps "${decodeURIComponent(m[2])}"` : `the path "${url.pathname}"`;
    return status(res, 403, "Forbidden", `${what} is forbidden: User "${user}" cannot ${verb} resource ` +
      `"statefulsets/scale" in API group "apps" in the namespace "${m ? decodeURIComponent(m[1]) : namespace}"`);
  }
  if (verb === "get") return send(res, 200, scaleObject());
  const type = (req.headers["content-type"] ?? "").split(";")[0].trim();
  if (type !== "application/merge-patch+json")
    return status(res, 415, "UnsupportedMediaType", `the body of the request was in an unknown format - ` +
      `accepted media types include: application/json-patch+json, application/merge-patch+json, ` +
      `application/apply-patch+yaml`);
  let patch;
  try {
    patch = JSON.parse(await readBody(req));
  } catch (e) {
    return status(res, 400, "BadRequest", `error decoding patch: ${e.message}`);
  }
  // Only the replicas asked for may change, and the result must still be a Scale.
  const keys = (o) => (o && typeof o === "object" && !Array.isArray(o) ? Object.keys(o) : null);
  const top = keys(patch);
  if (!top || top.join() !== "spec" || keys(patch.spec)?.join() !== "replicas")
    return status(res, 422, "Invalid", `Scale.autoscaling "${name}" is invalid: the patch changes more than the replicas: ${JSON.stringify(patch)}`);
  try {
    new Scale({ ...scaleObject(), spec: { replicas: patch.spec.replicas } }).validate();
    if (patch.spec.replicas < 0) throw new Error("spec.replicas: must be greater than or equal to 0");
  } catch (e) {
    return status(res, 422, "Invalid", `Scale.autoscaling "${name}" is invalid: ${e.message}`);
  }
  if (patch.spec.replicas !== specReplicas) generation++;
  specReplicas = patch.spec.replicas;
  send(res, 200, scaleObject());
  reconcile();
}

const server = createServer({ cert: readFileSync(config.cert), key: readFileSync(config.key) }, (req, res) => {
  const url = new URL(req.url, "https://127.0.0.1");
  const record = { method: req.method, path: url.pathname };
  if (!url.pathname.startsWith("/fake/")) requests.push(record);
  res.on("finish", () => { record.status = res.statusCode; });
  (url.pathname.startsWith("/fake/") ? fake(req, res, url) : api(req, res, url)).catch((e) => {
    log(`${req.method} ${url.pathname}: ${e.stack ?? e}`);
    if (!res.headersSent) status(res, 500, "InternalError", String(e.message ?? e));
  });
});

server.listen(0, "127.0.0.1", () => {
  const { port } = server.address();
  if (config.portFile) {
    writeFileSync(`${config.portFile}.tmp`, `${port}\n`);
    renameSync(`${config.portFile}.tmp`, config.portFile);
  }
  process.stdout.write(`${port}\n`);
  reconcile();
});

// Pods go with the fake: nothing outlives a test.
async function shutdown() {
  server.close();
  specReplicas = 0;
  const all = [...pods.values()];
  for (const c of all) c.kill("SIGTERM");
  await Promise.race([Promise.all(all.map((c) => c.exited)), new Promise((r) => setTimeout(r, 5000))]);
  for (const c of all) c.kill("SIGKILL");
  process.exit(0);
}
process.on("SIGTERM", shutdown);
process.on("SIGINT", shutdown);
