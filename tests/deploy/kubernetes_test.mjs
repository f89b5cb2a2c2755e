// The Kubernetes manifests of deploy/kubernetes: each one valid for the
// Kubernetes API (types and required fields by kubernetes-models, unknown
// fields by the TypeScript types of kubernetes-types), the deployment
// policies they promise, each tolvex service checked by a `check` init
// container before it starts, and every tolvex command line in them accepted
// by `tolvex ... --check` with the environment the manifest gives it.
// Usage: node tests/deploy/kubernetes_test.mjs path/to/tolvex
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { isDeepStrictEqual } from "node:util";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const dir = join(root, "deploy/kubernetes");
const tolvex = resolve(process.argv[2] ?? join(root, "build/tolvex"));

if (!existsSync(join(here, "node_modules/kubernetes-models"))) {
  console.error(`${here}/node_modules is missing: run scripts/install-deps.sh (npm ci there)`);
  process.exit(1);
}
const require = createRequire(import.meta.url);
const YAML = require("yaml");
const ts = require("typescript");

// kubectl reads YAML 1.1 (an unquoted yes or on is a boolean there).
function readDocs(file) {
  const docs = YAML.parseAllDocuments(readFileSync(join(dir, file), "utf8"), { version: "1.1" });
  return docs.map((d, i) => {
    if (d.errors.length) throw new Error(`${file} document ${i}: ${d.errors[0].message}`);
    return { file, index: i, obj: d.toJS() };
  }).filter((d) => d.obj !== null);
}

const kustomization = readDocs("kustomization.yaml")[0].obj;
const listed = kustomization.resources ?? [];
const docs = listed.flatMap((f) => (existsSync(join(dir, f)) ? readDocs(f) : []));
const objects = docs.map((d) => d.obj);
const secretExamples = readDocs("secret.example.yaml");
const secretKeys = (name) =>
  secretExamples.find((d) => d.obj.metadata?.name === name)?.obj.stringData ?? {};
const named = (kind, name) => objects.find((o) => o.kind === kind && o.metadata?.name === name);
const where = (o) => `${o.kind}/${o.metadata?.name}`;

const workloads = objects.filter((o) => ["Deployment", "StatefulSet"].includes(o.kind));
// Every container with the workload it runs in.
const containers = workloads.flatMap((w) =>
  w.spec.template.spec.containers.map((c) => ({ w, c, at: `${where(w)} container ${c.name}` })));
// Every init container likewise: they run to completion before the containers start.
const initContainers = workloads.flatMap((w) =>
  (w.spec.template.spec.initContainers ?? []).map((c) => ({ w, c, at: `${where(w)} initContainer ${c.name}` })));
const isTolvex = (c) => /^(.*\/)?tolvex(:|@|$)/.test(c.image);
const tolvexContainers = containers.filter(({ c }) => isTolvex(c));
const tolvexInits = initContainers.filter(({ c }) => isTolvex(c));

test("the kustomization lists every manifest and sets the namespace", () => {
  const onDisk = readdirSync(dir).filter((f) => /\.ya?ml$/.test(f));
  const notResources = ["kustomization.yaml", "secret.example.yaml"];
  assert.deepEqual([...listed].sort(), onDisk.filter((f) => !notResources.includes(f)).sort());
  assert.equal(typeof kustomization.namespace, "string");
  const ns = named("Namespace", kustomization.namespace);
  assert.ok(ns, "the namespace is created too");
  assert.equal(ns.metadata.labels?.["pod-security.kubernetes.io/enforce"], "restricted",
    "the API server refuses pods that break the restricted profile");
});

test("every manifest is a valid Kubernetes object", async () => {
  const all = [...docs, ...secretExamples];
  const problems = [];
  for (const { file, index, obj } of all) {
    const at = `${file} document ${index} (${obj.kind} ${obj.metadata?.name})`;
    let Model;
    try {
      Model = (await import(`kubernetes-models/${obj.apiVersion}/${obj.kind}`))[obj.kind];
    } catch {
      problems.push(`${at}: no model for ${obj.apiVersion} ${obj.kind}`);
      continue;
    }
    try {
      new Model(obj).validate();
    } catch (e) {
      problems.push(`${at}: ${e.message}`);
    }
  }
  problems.push(...unknownFields(all));
  assert.deepEqual(problems, []);
});

// The schemas accept fields they do not know (a key indented one level off
// passes), as the API server's strict validation does not: an object
// literal typed with kubernetes-types gets TypeScript's excess-property
// check at every level.
function unknownFields(all) {
  const virtual = new Map();
  for (const { file, index, obj } of all) {
    const [group, version] = obj.apiVersion.includes("/")
      ? [obj.apiVersion.split("/")[0].split(".")[0], obj.apiVersion.split("/")[1]]
      : ["core", obj.apiVersion];
    const name = join(here, ".typecheck", `${file}.${index}.ts`);
    virtual.set(name, `import type { ${obj.kind} } from "kubernetes-types/${group}/${version}";\n` +
      `export const doc: ${obj.kind} = ${JSON.stringify(obj, null, 2)};\n`);
  }
  const options = { strict: true, noEmit: true, skipLibCheck: true, types: [],
    module: ts.ModuleKind.CommonJS, moduleResolution: ts.ModuleResolutionKind.Node10 };
  const host = ts.createCompilerHost(options);
  const { getSourceFile, fileExists, readFile } = host;
  host.getSourceFile = (f, lang, ...rest) => virtual.has(f)
    ? ts.createSourceFile(f, virtual.get(f), lang) : getSourceFile.call(host, f, lang, ...rest);
  host.fileExists = (f) => virtual.has(f) || fileExists.call(host, f);
  host.readFile = (f) => virtual.get(f) ?? readFile.call(host, f);
  const program = ts.createProgram([...virtual.keys()], options, host);
  return ts.getPreEmitDiagnostics(program).map((d) => {
    const text = ts.flattenDiagnosticMessageText(d.messageText, " ");
    if (!d.file) return text;
    const { line } = d.file.getLineAndCharacterOfPosition(d.start);
    const source = d.file.text.split("\n")[line].trim();
    return `${d.file.fileName.slice(here.length + 12)}: ${text} (at ${source})`;
  });
}

// The container's security settings as they take effect: its own over the pod's.
const effective = (w, c, key) => c.securityContext?.[key] ?? w.spec.template.spec.securityContext?.[key];

test("every container and init container is locked down and sized", () => {
  const problems = [];
  for (const { w, c, at } of [...containers, ...initContainers]) {
    const check = (ok, what) => ok || problems.push(`${at}: ${what}`);
    check(effective(w, c, "runAsNonRoot") === true, "runAsNonRoot is not true");
    check(Number.isInteger(effective(w, c, "runAsUser")) && effective(w, c, "runAsUser") > 0,
      "no numeric non-root runAsUser");
    check(c.securityContext?.readOnlyRootFilesystem === true, "root filesystem not read-only");
    check(c.securityContext?.allowPrivilegeEscalation === false, "privilege escalation allowed");
    check(c.securityContext?.capabilities?.drop?.includes("ALL"), "capabilities not all dropped");
    check(!c.securityContext?.capabilities?.add?.length, "capabilities added");
    check(effective(w, c, "seccompProfile")?.type === "RuntimeDefault", "seccomp not RuntimeDefault");
    check(!c.securityContext?.privileged, "privileged");
    const pod = w.spec.template.spec;
    check(!pod.hostNetwork && !pod.hostPID && !pod.hostIPC, "shares a host namespace");
    // Only the dispatcher talks to the Kubernetes API (--scale).
    const wantsToken = w.metadata.name === "dispatcher";
    check(pod.automountServiceAccountToken === wantsToken,
      wantsToken ? "does not mount the token --scale needs" : "mounts a service account token it has no use for");
    for (const r of ["cpu", "memory"]) {
      const req = c.resources?.requests?.[r], lim = c.resources?.limits?.[r];
      check(req !== undefined && lim !== undefined, `no ${r} request and limit`);
      if (req !== undefined && lim !== undefined)
        check(quantity(req) <= quantity(lim), `${r} request ${req} above its limit ${lim}`);
    }
  }
  assert.deepEqual(problems, []);
});

// "100m" -> 0.1, "64Mi" -> 67108864.
function quantity(q) {
  const m = /^([0-9.]+)(m|Ki|Mi|Gi|k|M|G)?$/.exec(String(q));
  assert.ok(m, `quantity ${q}`);
  const unit = { m: 1e-3, Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, k: 1e3, M: 1e6, G: 1e9 }[m[2]] ?? 1;
  return Number(m[1]) * unit;
}

test("every tolvex container is probed on /healthz and scraped on /metrics", () => {
  const problems = [];
  for (const { w, c, at } of tolvexContainers) {
    const ports = new Map((c.ports ?? []).map((p) => [p.name, p.containerPort]));
    const portOf = (p) => (typeof p === "string" ? ports.get(p) : p);
    for (const kind of ["livenessProbe", "readinessProbe"]) {
      const get = c[kind]?.httpGet;
      if (get?.path !== "/healthz" || portOf(get.port) === undefined)
        problems.push(`${at}: ${kind} is not an HTTP GET of /healthz on a port it declares`);
    }
    const a = w.spec.template.metadata?.annotations ?? {};
    if (a["prometheus.io/scrape"] !== "true" || a["prometheus.io/path"] !== "/metrics" ||
        !(c.ports ?? []).some((p) => String(p.containerPort) === a["prometheus.io/port"]))
      problems.push(`${where(w)}: no prometheus.io scrape annotations for /metrics on ${c.name}'s port`);
  }
  assert.ok(tolvexContainers.length >= 3, "the relay, the dispatcher and the listener");
  assert.deepEqual(problems, []);
});

// As the systemd units' ExecStartPre=: the service's own command line with
// --check runs first, so a bad option or a missing secret keeps the service
// from starting and the reason is in `kubectl logs POD -c check`. Anything
// that differs from the service (an env entry, a mount, a flag added to one
// only) would check another configuration than the one that runs.
test("every tolvex service has a check init container running its command line with --check", () => {
  const problems = [];
  for (const { w, c, at } of tolvexContainers) {
    const check = w.spec.template.spec.initContainers?.find((i) => i.name === "check");
    if (!check) {
      problems.push(`${at}: no initContainer named check`);
      continue;
    }
    const same = (key, want = c[key]) => {
      const got = check[key];
      if (isDeepStrictEqual(got, want)) return;
      const text = JSON.stringify;
      if (!Array.isArray(got) || !Array.isArray(want))
        return problems.push(`${at}: the check's ${key} is ${text(got)}, not ${text(want)}`);
      const missing = want.filter((x) => !got.some((y) => isDeepStrictEqual(x, y)));
      const extra = got.filter((x) => !want.some((y) => isDeepStrictEqual(x, y)));
      problems.push(`${at}: the check's ${key}: ` + (missing.length || extra.length
        ? [...missing.map((x) => `lacks ${text(x)}`), ...extra.map((x) => `has ${text(x)} too`)].join(", ")
        : "the same entries in another order"));
    };
    same("args", [...(c.args ?? []), "--check"]);
    for (const key of ["image", "imagePullPolicy", "command", "env", "envFrom", "volumeMounts", "securityContext"])
      same(key);
    // A restartPolicy makes it a sidecar, which the pod does not wait for.
    if (check.restartPolicy !== undefined) problems.push(`${at}: the check has a restartPolicy (a sidecar)`);
  }
  // The API server refuses probes on init containers (sidecars aside).
  for (const { c, at } of initContainers)
    for (const kind of ["livenessProbe", "readinessProbe", "startupProbe"])
      if (c[kind] && c.restartPolicy !== "Always") problems.push(`${at}: has a ${kind}`);
  assert.deepEqual(problems, []);
});

// The flags as the container gets them, $(VAR) expanded from its environment.
function commandLine(w, c, overrides = {}) {
  const env = containerEnv(w, c, overrides);
  return { env, args: (c.args ?? []).map((a) => expand(a, env)) };
}

function containerEnv(w, c, { secrets = dummySecret, drop = [] } = {}) {
  const env = {};
  for (const from of c.envFrom ?? []) {
    const cm = named("ConfigMap", from.configMapRef?.name);
    assert.ok(cm, `${where(w)}: envFrom names a ConfigMap that is not here`);
    for (const [k, v] of Object.entries(cm.data ?? {})) env[(from.prefix ?? "") + k] = v;
  }
  for (const e of c.env ?? []) {
    const src = e.valueFrom;
    if (drop.includes(e.name)) continue;
    if (!src) env[e.name] = expand(e.value ?? "", env);
    else if (src.configMapKeyRef) {
      const cm = named("ConfigMap", src.configMapKeyRef.name);
      const v = cm?.data?.[src.configMapKeyRef.key];
      assert.ok(v !== undefined, `${where(w)}: ${e.name} from a ConfigMap key that is not here`);
      env[e.name] = v;
    } else if (src.secretKeyRef) {
      const v = secrets(src.secretKeyRef);
      if (v !== undefined) env[e.name] = v;
    } else if (src.fieldRef?.fieldPath === "metadata.name") {
      env[e.name] = w.kind === "StatefulSet" ? `${w.metadata.name}-0` : `${w.metadata.name}-6d9f7c5b8-x2x7q`;
    } else if (src.fieldRef?.fieldPath === "metadata.namespace") {
      env[e.name] = kustomization.namespace;
    } else assert.fail(`${where(w)}: ${e.name}: a source this test does not know`);
  }
  return env;
}

// A stand-in of the right length for each key the Secret holds; the
// optional ones are left out, as an operator without chat leaves them.
function dummySecret(ref) {
  if (ref.optional) return undefined;
  assert.ok(ref.key in secretKeys(ref.name),
    `key ${ref.key} of the Secret ${ref.name} is not in secret.example.yaml`);
  return `dummy-${ref.key}-`.padEnd(40, "0");
}

// Kubernetes' rule: $(NAME) becomes the variable's value when it is set,
// $$ a single $, anything else stays as written.
function expand(text, env) {
  return text.replace(/\$\$|\$\(([A-Za-z_][A-Za-z0-9_]*)\)/g,
    (all, name) => (all === "$$" ? "$" : name in env ? env[name] : all));
}

test("every $(VAR) in the args is set, and secrets stay off the command line", () => {
  const problems = [];
  const secretFlags = /^--(secret|service-token|forgejo-token|slot-token|matrix-bot-token|matrix-sync-token)(=|$)/;
  const secretVars = ["TOLVEX_RELAY_SECRET", "TOLVEX_SERVICE_TOKEN", "TOLVEX_SLOT_TOKEN", "FORGEJO_TOKEN",
    "MATRIX_BOT_TOKEN", "MATRIX_SYNC_TOKEN"];
  for (const { w, c, at } of [...tolvexContainers, ...tolvexInits]) {
    const { args } = commandLine(w, c);
    for (const a of args) {
      if (/\$\([A-Za-z_]/.test(a)) problems.push(`${at}: ${a} is left unexpanded`);
      if (secretFlags.test(a)) problems.push(`${at}: a secret flag on the command line: ${a}`);
    }
    for (const e of c.env ?? [])
      if (secretVars.includes(e.name) && !e.valueFrom?.secretKeyRef)
        problems.push(`${at}: ${e.name} is not taken from a Secret`);
  }
  const needs = { "relay run": ["TOLVEX_RELAY_SECRET", "TOLVEX_SERVICE_TOKEN"],
    "dispatcher run": ["FORGEJO_TOKEN", "TOLVEX_SERVICE_TOKEN"] };
  for (const [cmd, vars] of Object.entries(needs)) {
    const found = tolvexContainers.filter(({ c }) => c.args?.slice(0, 2).join(" ") === cmd);
    assert.equal(found.length, 1, `one container runs tolvex ${cmd}`);
    for (const v of vars)
      if (!found[0].c.env?.some((e) => e.name === v)) problems.push(`tolvex ${cmd}: no ${v}`);
  }
  assert.deepEqual(problems, []);
});

const runs = (cmd) => tolvexContainers.find(({ c }) => c.args?.slice(0, 2).join(" ") === cmd);
const flag = (args, name) => args.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3);

test("the relay and the dispatcher: one replica, Recreate, state on their claim", () => {
  for (const [cmd, stateFlag] of [["relay run", "state"], ["dispatcher run", "state-file"]]) {
    const { w, c } = runs(cmd);
    assert.equal(w.kind, "Deployment");
    assert.equal(w.spec.replicas, 1, `${cmd}: one replica`);
    assert.equal(w.spec.strategy?.type, "Recreate", `${cmd}: Recreate`);
    const state = flag(commandLine(w, c).args, stateFlag);
    assert.ok(state, `${cmd}: --${stateFlag}`);
    const writable = (c.volumeMounts ?? []).filter((m) => !m.readOnly);
    assert.equal(writable.length, 1, `${cmd}: one writable volume`);
    assert.equal(dirname(state), writable[0].mountPath, `${cmd}: --${stateFlag} in its volume`);
    const vol = w.spec.template.spec.volumes.find((v) => v.name === writable[0].name);
    const claim = named("PersistentVolumeClaim", vol.persistentVolumeClaim?.claimName);
    assert.ok(claim, `${cmd}: the volume is a claim defined here`);
    // Otherwise the kubelet makes the files group-writable at every mount,
    // and the dispatcher sets such a state file aside.
    assert.equal(w.spec.template.spec.securityContext?.fsGroupChangePolicy, "OnRootMismatch");
  }
});

test("the slots: listener and agent share /tmp, join the dispatcher, and their number is its to set", () => {
  const { w, c } = runs("agent wakeup");
  assert.equal(w.kind, "StatefulSet");
  assert.equal(w.metadata.name, "kube-slot");
  const svc = named("Service", w.spec.serviceName);
  assert.ok(svc && svc.spec.clusterIP === "None", "a headless Service of the StatefulSet's serviceName");
  assert.equal(svc.spec.publishNotReadyAddresses, true, "slot names resolve before the pod is ready");
  const pod = w.spec.template.spec;
  const tmpOf = (x) => x.volumeMounts?.find((m) => m.mountPath === "/tmp")?.name;
  assert.ok(pod.volumes.find((v) => v.name === tmpOf(c))?.emptyDir, "the listener's /tmp is an emptyDir");
  assert.deepEqual((c.volumeMounts ?? []).filter((m) => !m.readOnly).map((m) => m.mountPath), ["/tmp"]);
  for (const other of pod.containers.filter((x) => x !== c))
    assert.equal(tmpOf(other), tmpOf(c), `${other.name} shares the listener's /tmp`);

  const { args } = commandLine(w, c);
  const ns = kustomization.namespace;
  assert.equal(flag(args, "slot"), "kube-slot-0");
  assert.equal(flag(args, "url"), `http://kube-slot-0.kube-slot.${ns}.svc.cluster.local:19999/wakeup`);
  assert.equal(flag(args, "port"), "19999");
  assert.equal(flag(args, "log-file"), "/tmp/wakeup-kube-slot-0.log", "the WAKEUP log on the shared /tmp");
  assert.ok(args.includes("--join"), "the listener joins the dispatcher");
  assert.equal(flag(args, "dispatcher-url"), `http://dispatcher.${ns}.svc.cluster.local:18081`);

  // The dispatcher scales the StatefulSet: an apply must not set its replicas back.
  assert.equal(w.spec.replicas, undefined, "no replicas on the slots' StatefulSet");
  const d = runs("dispatcher run");
  const dArgs = commandLine(d.w, d.c).args;
  assert.equal(flag(dArgs, "scale"), `statefulset/${w.metadata.name}`);
  assert.ok(dArgs.includes("--accept-joins"), "the dispatcher takes the slots that join");
  assert.deepEqual(dArgs.filter((a) => a.startsWith("--slot")), [], "no slot listed in the dispatcher's args");
  const cm = named("ConfigMap", d.c.envFrom?.[0]?.configMapRef?.name);
  assert.deepEqual(Object.keys(cm.data).filter((k) => /^SLOT_\d+$/.test(k)), [], "no SLOT_N left in the ConfigMap");
  const ownUrl = flag(dArgs, "url");
  assert.equal(ownUrl, `http://dispatcher.${ns}.svc.cluster.local:18081`);
  assert.ok(named("Service", "dispatcher"), "the Service the dispatcher's --url names");
});

// The dispatcher's service account may read and set the replicas of the
// slots' StatefulSet, and nothing else; no other pod holds a token.
test("the dispatcher's service account: get and patch of the slots' scale, nothing more", () => {
  const d = runs("dispatcher run");
  const sa = d.w.spec.template.spec.serviceAccountName;
  assert.ok(sa && named("ServiceAccount", sa), "the dispatcher runs as a ServiceAccount defined here");
  assert.deepEqual(objects.filter((o) => ["ClusterRole", "ClusterRoleBinding"].includes(o.kind)), [],
    "nothing cluster-wide");
  const bindings = objects.filter((o) => o.kind === "RoleBinding");
  assert.equal(bindings.length, 1, "one RoleBinding");
  const [b] = bindings;
  assert.deepEqual(b.subjects, [{ kind: "ServiceAccount", name: sa }], "bound to the dispatcher only");
  assert.equal(b.roleRef.kind, "Role");
  const roles = objects.filter((o) => o.kind === "Role");
  assert.deepEqual(roles.map((r) => r.metadata.name), [b.roleRef.name], "the one Role is the bound one");
  const slots = runs("agent wakeup").w.metadata.name;
  assert.deepEqual(roles[0].rules, [{ apiGroups: ["apps"], resources: ["statefulsets/scale"],
    resourceNames: [slots], verbs: ["get", "patch"] }]);
  for (const w of workloads.filter((x) => x !== d.w))
    assert.ok(!w.spec.template.spec.serviceAccountName, `${where(w)} runs as a service account`);
});

// Enough slot tokens for every pod the dispatcher may start.
const maxSlots = () => Number(flag(commandLine(runs("dispatcher run").w, runs("dispatcher run").c).args, "max-slots"));

// An agent session acts on text anyone can write, and may try whatever its
// pod holds: the pod gets its own slot's token, from one key of the Secret
// of slot tokens, and nothing that holds the service token.
test("a slot pod holds its own slot token and never the service token", () => {
  const { w } = runs("agent wakeup");
  const pod = w.spec.template.spec;
  const serviceSecrets = secretExamples.filter((d) => "service-token" in (d.obj.stringData ?? {}))
    .map((d) => d.obj.metadata.name);
  assert.ok(serviceSecrets.length, "secret.example.yaml holds the service token");
  const secretsOf = (v) => [v?.secret?.secretName,
    ...(v?.projected?.sources ?? []).map((s) => s.secret?.name)].filter(Boolean);
  const slotVolumes = pod.volumes.filter((v) => secretsOf(v).includes("tolvex-slot-tokens"));
  assert.equal(slotVolumes.length, 1, "one volume of the Secret tolvex-slot-tokens");
  const [vol] = slotVolumes;
  // The kubelet makes the files root's, in the pod's fsGroup, and adds
  // group read: the pod's user reads through its group, others nothing.
  const mode = vol.secret?.defaultMode;
  assert.ok(Number.isInteger(mode) && (mode & 0o040) && !(mode & 0o337),
    `defaultMode ${mode?.toString(8)}: readable by owner and group only`);
  assert.ok(Number.isInteger(pod.securityContext?.fsGroup), "an fsGroup, through which the user reads");

  const problems = [];
  for (const c of [...(pod.initContainers ?? []), ...pod.containers]) {
    const at = `${where(w)} ${c.name}`;
    for (const e of c.env ?? []) {
      if (e.name === "TOLVEX_SERVICE_TOKEN") problems.push(`${at}: has TOLVEX_SERVICE_TOKEN`);
      if (serviceSecrets.includes(e.valueFrom?.secretKeyRef?.name))
        problems.push(`${at}: ${e.name} from the Secret ${e.valueFrom.secretKeyRef.name}`);
    }
    for (const from of c.envFrom ?? [])
      if (from.secretRef) problems.push(`${at}: the whole Secret ${from.secretRef.name} in its environment`);
    const mounts = (c.volumeMounts ?? []).map((m) => ({ m, v: pod.volumes.find((v) => v.name === m.name) }));
    for (const { m, v } of mounts)
      if (secretsOf(v).some((n) => serviceSecrets.includes(n))) problems.push(`${at}: mounts ${secretsOf(v)}`);
    const own = mounts.filter(({ v }) => v === vol).map(({ m }) => m);
    if (own.length !== 1) {
      problems.push(`${at}: mounts the slot tokens ${own.length} times, not once`);
      continue;
    }
    const [m] = own;
    const env = containerEnv(w, c);
    if (m.subPathExpr !== "$(POD_NAME)" || m.subPath !== undefined || env.POD_NAME !== `${w.metadata.name}-0`)
      problems.push(`${at}: mounts other than its own key (subPathExpr $(POD_NAME), POD_NAME the pod's name)`);
    if (m.readOnly !== true) problems.push(`${at}: the slot token is mounted writable`);
    if (basename(m.mountPath) !== "slot-token" || env.CREDENTIALS_DIRECTORY !== dirname(m.mountPath))
      problems.push(`${at}: ${m.mountPath} is not slot-token in its CREDENTIALS_DIRECTORY`);
  }
  assert.deepEqual(problems, []);
  // Every slot pod the dispatcher may start finds its key.
  const pods = Array.from({ length: maxSlots() }, (_, n) => `${w.metadata.name}-${n}`);
  assert.ok(pods.length >= 1, "--max-slots");
  assert.deepEqual(Object.keys(secretKeys("tolvex-slot-tokens")).sort(), pods.sort(),
    "secret.example.yaml's tolvex-slot-tokens has one key per slot pod up to --max-slots");
  for (const o of workloads.filter((x) => x !== w))
    for (const v of o.spec.template.spec.volumes ?? [])
      assert.ok(!secretsOf(v).includes("tolvex-slot-tokens"), `${where(o)} mounts the slot tokens`);
});

test("Services select the pods and ports they name", () => {
  const problems = [];
  for (const svc of objects.filter((o) => o.kind === "Service")) {
    const pods = workloads.filter((w) => matches(svc.spec.selector, w.spec.template.metadata.labels));
    if (pods.length !== 1) problems.push(`${where(svc)} selects ${pods.length} workloads`);
    for (const p of svc.spec.ports)
      if (!pods.some((w) => w.spec.template.spec.containers.some((c) =>
        c.ports?.some((cp) => cp.name === p.targetPort || cp.containerPort === p.targetPort))))
        problems.push(`${where(svc)}: target port ${p.targetPort} is no container's`);
  }
  for (const w of workloads)
    if (!matches(w.spec.selector.matchLabels, w.spec.template.metadata.labels))
      problems.push(`${where(w)}: its selector does not match its pods`);
  assert.deepEqual(problems, []);
});

// A Service's selector (a plain map) or a LabelSelector, against a pod's labels.
function matches(selector = {}, labels = {}) {
  const isLabelSelector = "matchLabels" in selector || "matchExpressions" in selector;
  const { matchLabels = {}, matchExpressions = [] } = isLabelSelector ? selector : { matchLabels: selector };
  const ops = {
    In: (e) => e.values.includes(labels[e.key]),
    NotIn: (e) => !e.values.includes(labels[e.key]),
    Exists: (e) => e.key in labels,
    DoesNotExist: (e) => !(e.key in labels),
  };
  return Object.entries(matchLabels).every(([key, v]) => labels[key] === v) &&
    matchExpressions.every((e) => ops[e.operator](e));
}

test("network policies: who may reach whom", () => {
  const policies = objects.filter((o) => o.kind === "NetworkPolicy");
  const podOf = (cmd) => runs(cmd).w.spec.template.metadata.labels;
  const pods = { relay: podOf("relay run"), dispatcher: podOf("dispatcher run"), slot: podOf("agent wakeup"),
    outside: null };
  const port = { relay: 19990, dispatcher: 18081, slot: 19999 };
  // Ingress to a pod on a port: allowed when no policy selects the pod, or
  // one that does has a rule for the port whose peers include the source.
  // A source outside the cluster matches only a rule without peers.
  const allowed = (from, to) => {
    const selecting = policies.filter((p) => matches(p.spec.podSelector, pods[to]) &&
      (p.spec.policyTypes ?? ["Ingress"]).includes("Ingress"));
    if (!selecting.length) return true;
    return selecting.some((p) => (p.spec.ingress ?? []).some((rule) =>
      (!rule.ports?.length || rule.ports.some((rp) => rp.port === port[to])) &&
      (!rule.from?.length || (pods[from] && rule.from.some((peer) =>
        peer.podSelector && !peer.namespaceSelector && !peer.ipBlock && matches(peer.podSelector, pods[from]))))));
  };
  const want = {
    relay: ["relay", "dispatcher", "slot", "outside"],
    dispatcher: ["relay", "slot"],
    slot: ["relay", "dispatcher"],
  };
  for (const [to, froms] of Object.entries(want))
    for (const from of Object.keys(pods))
      assert.equal(allowed(from, to), froms.includes(from), `${from} -> ${to}`);
  // The dispatcher reaches the API server (--scale): egress to 443 or 6443
  // is open unless a policy with an egress rule for it says otherwise.
  for (const port of [443, 6443]) {
    const egress = policies.filter((p) => matches(p.spec.podSelector, pods.dispatcher) &&
      (p.spec.policyTypes ?? []).includes("Egress"));
    assert.ok(!egress.length || egress.some((p) => (p.spec.egress ?? []).some((rule) =>
      !rule.ports?.length || rule.ports.some((rp) => rp.port === port))), `dispatcher -> API server :${port}`);
  }
});

const hasCheck = (() => {
  if (!existsSync(tolvex)) return false;
  const r = spawnSync(tolvex, ["relay", "run", "--help"], { encoding: "utf8" });
  return /--check\b/.test(r.stdout ?? "");
})();

test("every command line passes tolvex --check", { skip: hasCheck ? false :
  `${tolvex} relay run --help shows no --check yet: the command lines are checked once it does` }, () => {
  const work = mkdtempSync(join(tmpdir(), "tolvex-k8s-check-"));
  try {
    const problems = [];
    // The services' command lines with --check added, and the check init
    // containers' as they are written (--check already in them).
    for (const { w, c, at } of [...tolvexContainers, ...tolvexInits]) {
      const r = check(w, c, work);
      if (r.status !== 0) problems.push(`${at}: tolvex ${r.args.join(" ")} exited ${r.status}:\n${r.out}`);
      // Each credential file mounted for it is one it reads.
      const dir = commandLine(w, c).env.CREDENTIALS_DIRECTORY;
      for (const m of c.volumeMounts ?? [])
        if (dirname(m.mountPath) === dir && !r.out.includes(`set from credential ${basename(m.mountPath)}`))
          problems.push(`${at}: --check does not report the credential ${basename(m.mountPath)} as read:\n${r.out}`);
    }
    // The environment reaches the check: without the webhook secret the
    // relay pod's check fails, naming what is missing.
    const relay = tolvexInits.find(({ c }) => c.args?.slice(0, 2).join(" ") === "relay run");
    assert.ok(relay, "the relay has a check init container");
    const r = check(relay.w, relay.c, work, { drop: ["TOLVEX_RELAY_SECRET"] });
    if (r.status !== 1 || !/TOLVEX_RELAY_SECRET/.test(r.out))
      problems.push(`relay's check without TOLVEX_RELAY_SECRET exited ${r.status}, not 1 naming it:\n${r.out}`);
    assert.deepEqual(problems, []);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

// Runs the container's command line with --check (added unless it is there:
// without it the service would start) and nothing of this process's
// environment but PATH. Its volumes do not exist here, so they are laid out
// under work/ (a Secret's keys as files holding stand-ins, other volumes as
// empty directories) and the paths of its args and environment that lead
// into them are moved there.
function check(w, c, work, overrides = {}) {
  const { env, args } = commandLine(w, c, overrides);
  const root = join(work, w.metadata.name);
  const mounts = c.volumeMounts ?? [];
  for (const m of mounts) {
    const target = join(root, m.mountPath);
    const secret = w.spec.template.spec.volumes.find((v) => v.name === m.name)?.secret;
    const stand = (key) => dummySecret({ name: secret.secretName, key });
    const key = m.subPath ?? (m.subPathExpr && expand(m.subPathExpr, env));
    if (secret && key) {
      mkdirSync(dirname(target), { recursive: true });
      writeFileSync(target, stand(key));
      continue;
    }
    mkdirSync(target, { recursive: true });
    for (const k of secret ? Object.keys(secretKeys(secret.secretName)) : []) writeFileSync(join(target, k), stand(k));
  }
  const moved = args.map((a) => {
    for (const m of mounts)
      a = a.replace(new RegExp(`(?<=^|=)${m.mountPath.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}(?=/|$)`),
        join(root, m.mountPath));
    return a;
  });
  // A path in the environment: the mount's, one below it, or the directory
  // a mounted file is in (CREDENTIALS_DIRECTORY).
  for (const [k, v] of Object.entries(env))
    if (v.startsWith("/") && mounts.some((m) => m.mountPath === v || v.startsWith(`${m.mountPath}/`) ||
      m.mountPath.startsWith(`${v}/`)))
      env[k] = join(root, v);
  // The kubelet's service account files and the API server's address, for
  // a pod that mounts a token.
  if (w.spec.template.spec.automountServiceAccountToken) {
    const sa = join(root, "serviceaccount");
    mkdirSync(sa, { recursive: true });
    writeFileSync(join(sa, "token"), "dummy-service-account-token");
    writeFileSync(join(sa, "ca.crt"), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
    writeFileSync(join(sa, "namespace"), kustomization.namespace);
    Object.assign(env, { KUBERNETES_SERVICE_HOST: "10.96.0.1", KUBERNETES_SERVICE_PORT: "443",
      TOLVEX_KUBE_SERVICEACCOUNT_DIR: sa });
  }
  const home = join(work, "home");
  mkdirSync(home, { recursive: true });
  if (!moved.includes("--check")) moved.push("--check");
  const r = spawnSync(tolvex, moved, {
    encoding: "utf8", timeout: 30000, env: { PATH: process.env.PATH, HOME: home, ...env } });
  return { status: r.status, args: moved, out: `${r.stdout ?? ""}${r.stderr ?? ""}${r.error ?? ""}` };
}
