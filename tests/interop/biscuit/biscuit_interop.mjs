// Checks our Biscuit tokens against the wasm build of the reference library
// (@biscuit-auth/biscuit-wasm), both ways:
//   - tokens we mint (a credential; a credential with a third-party block,
//     sealed) verify there and show the same facts and external key;
//   - tokens it mints (P-256 root, third-party block, sealed or not; Ed25519
//     root) verify here with the same facts and external key.
// Usage: node --experimental-wasm-modules biscuit_interop.mjs <biscuit_interop_tool>
import { existsSync } from "node:fs";
import { spawnSync } from "node:child_process";

const wasmPackage = new URL("../node_modules/@biscuit-auth/biscuit-wasm/package.json", import.meta.url);
if (!existsSync(wasmPackage)) {
  console.log("skipped: tests/interop/node_modules is missing (run scripts/setup)");
  process.exit(77);
}
const tool = process.argv[2];
if (!tool) {
  console.error("usage: biscuit_interop.mjs <biscuit_interop_tool>");
  process.exit(2);
}

const B = await import("@biscuit-auth/biscuit-wasm");

let passed = 0;
let failed = 0;
function check(name, fn) {
  try {
    fn();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}: ${error && error.stack ? error.stack : error}`);
  }
}
function equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: got ${a}, expected ${e}`);
}

const hex = (bytes) => Buffer.from(bytes).toString("hex");
const unhex = (text) => new Uint8Array(Buffer.from(text, "hex"));

function runTool(command, request) {
  const result = spawnSync(tool, [command], { input: JSON.stringify(request), encoding: "utf8" });
  if (result.error) throw result.error;
  const answer = JSON.parse(result.stdout || "{}");
  if (result.status !== 0) throw new Error(`tool ${command} failed (${result.status}): ${answer.error ?? result.stderr}`);
  return answer;
}

function privateBytes(keyPair) {
  const out = new Uint8Array(32);
  keyPair.getPrivateKey().toBytes(out);
  return out;
}
// PublicKey.toBytes of this build cannot write 33-byte secp256r1 keys: read
// the hexadecimal key from its "algorithm/hex" text form instead.
function publicHex(keyPair) {
  return keyPair.getPublicKey().toString().split("/")[1];
}

// The wasm library's view of a block: its printed Datalog, one statement per line.
function wasmBlockLines(token, index) {
  return token
    .getBlockSource(index)
    .split(";\n")
    .map((line) => line.trim())
    .filter((line) => line.length > 0);
}
// The external key of each block as the wasm library prints the token.
function wasmExternalKeys(token) {
  return [...token.toString().matchAll(/external key: ([0-9a-f]*)/g)].map((m) => m[1]);
}

const text = (t) => ({ text: t });
const int = (n) => ({ int: n });
const bytes = (h) => ({ bytes: h });
const bool = (b) => ({ bool: b });

const credentialFacts = [
  { name: "protocol_version", terms: [int(3)] },
  { name: "token_type", terms: [text("realm_credential")] },
  { name: "realm", terms: [text("2Nf7xRealmKeyText")] },
  { name: "device_key", terms: [bytes("02a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90")] },
  { name: "issued_at", terms: [int(1700000000)] },
  { name: "role", terms: [text("admin")] },
  { name: "role", terms: [text("approver")] },
  { name: "right", terms: [text("read"), text("user"), text("*"), text("password")] },
  { name: "right", terms: [text("write"), text("Private"), text("GitHub"), text("token")] },
  { name: "allow_export", terms: [bool(false)] },
  { name: "flag", terms: [bool(true)] },
  { name: "offset", terms: [int("-9223372036854775808")] },
];
const credentialLines = [
  "protocol_version(3)",
  'token_type("realm_credential")',
  'realm("2Nf7xRealmKeyText")',
  "device_key(hex:02a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90)",
  "issued_at(1700000000)",
  'role("admin")',
  'role("approver")',
  'right("read", "user", "*", "password")',
  'right("write", "Private", "GitHub", "token")',
  "allow_export(false)",
  "flag(true)",
  "offset(-9223372036854775808)",
];
const messageFacts = [
  { name: "token_type", terms: [text("approval_request")] },
  { name: "realm", terms: [text("2Nf7xRealmKeyText")] },
  { name: "access", terms: [text("read"), text("Private"), text("GitHub")] },
  { name: "description", terms: [text('Caf\u00e9 \u{1F600} "quoted"')] },
  { name: "request_id", terms: [bytes("00ff10")] },
  { name: "expires_at", terms: [int(1700000900)] },
  { name: "allow_export", terms: [bool(true)] },
];
const messageLines = [
  'token_type("approval_request")',
  'realm("2Nf7xRealmKeyText")',
  'access("read", "Private", "GitHub")',
  'description("Caf\u00e9 \u{1F600} "quoted"")',
  "request_id(hex:00ff10)",
  "expires_at(1700000900)",
  "allow_export(true)",
];

const root = new B.KeyPair(B.SignatureAlgorithm.Secp256r1);
const device = new B.KeyPair(B.SignatureAlgorithm.Secp256r1);
const rootPublicHex = publicHex(root);
const devicePublicHex = publicHex(device);

// ---- tokens we mint, checked by the wasm library ----

check("our credential verifies in the wasm library with its facts", () => {
  const minted = runTool("mint", { root_private_key: hex(privateBytes(root)), authority: credentialFacts });
  equal(minted.root_public_key, rootPublicHex, "root public key derived from the same private key");
  const token = B.Biscuit.fromBytes(unhex(minted.token), root.getPublicKey());
  equal(token.countBlocks(), 1, "block count");
  equal(wasmBlockLines(token, 0), credentialLines, "authority block");
  equal(hex(token.toBytes()), minted.token, "re-serialized by the wasm library");
  // Usable by its authorizer: the default symbols resolve as the reference expects.
  const authorizer = new B.AuthorizerBuilder();
  authorizer.addCode('allow if role("admin"), right("read", "user", $item, $field);');
  equal(authorizer.buildAuthenticated(token).authorize(), 0, "authorizer policy");
  // An unsealed token of ours can be sealed and attenuated there.
  B.Biscuit.fromBytes(token.sealToken().toBytes(), root.getPublicKey());
});

check("our sealed message (third-party block) verifies in the wasm library", () => {
  const minted = runTool("mint", {
    root_private_key: hex(privateBytes(root)),
    authority: credentialFacts,
    third_party: { private_key: hex(privateBytes(device)), facts: messageFacts },
    seal: true,
  });
  equal(minted.external_public_key, devicePublicHex, "external public key");
  const token = B.Biscuit.fromBytes(unhex(minted.token), root.getPublicKey());
  equal(token.countBlocks(), 2, "block count");
  equal(wasmBlockLines(token, 0), credentialLines, "authority block");
  equal(wasmBlockLines(token, 1), messageLines, "third-party block");
  equal(wasmExternalKeys(token), ["", devicePublicHex], "external keys");
  let appended = true;
  try {
    token.appendBlock(B.block`extra(1);`);
  } catch {
    appended = false;
  }
  equal(appended, false, "sealed token refuses a new block");
});

check("our unsealed message verifies in the wasm library", () => {
  const minted = runTool("mint", {
    root_private_key: hex(privateBytes(root)),
    authority: credentialFacts,
    third_party: { private_key: hex(privateBytes(device)), facts: messageFacts },
  });
  const token = B.Biscuit.fromBytes(unhex(minted.token), root.getPublicKey());
  equal(wasmBlockLines(token, 1), messageLines, "third-party block");
  equal(wasmExternalKeys(token), ["", devicePublicHex], "external keys");
});

// ---- tokens the wasm library mints, checked by us ----

function wasmMessage(rootPair, sealed) {
  let token = B.biscuit`
    token_type("realm_credential");
    realm("2Nf7xRealmKeyText");
    device_key(hex:02a1b2c3);
    issued_at(1700000000);
    role("admin");
    right("read", "user", "*", "password");
    flag(true);
  `.build(rootPair.getPrivateKey());
  const request = token.getThirdPartyRequest();
  const block = request.createBlock(
    device.getPrivateKey(),
    B.block`token_type("approval_request"); access("write", "Private", "GitHub"); count(-7); proof(hex:00ff); ok(false);`
  );
  token = token.appendThirdPartyBlock(device.getPublicKey(), block);
  return sealed ? token.sealToken() : token;
}
const wasmAuthorityLines = [
  'token_type("realm_credential")',
  'realm("2Nf7xRealmKeyText")',
  "device_key(hex:02a1b2c3)",
  "issued_at(1700000000)",
  'role("admin")',
  'right("read", "user", "*", "password")',
  "flag(true)",
];
const wasmMessageLines = [
  'token_type("approval_request")',
  'access("write", "Private", "GitHub")',
  "count(-7)",
  "proof(hex:00ff)",
  "ok(false)",
];

for (const sealed of [true, false]) {
  check(`${sealed ? "a sealed" : "an unsealed"} wasm-minted message verifies in ours`, () => {
    const token = wasmMessage(root, sealed);
    const answer = runTool("verify", {
      token: hex(token.toBytes()),
      root_public_key: rootPublicHex,
      algorithm: "secp256r1",
    });
    equal(answer.sealed, sealed, "sealed flag");
    equal(answer.blocks.length, 2, "block count");
    equal(answer.blocks[0].facts, wasmAuthorityLines, "authority block");
    equal(answer.blocks[0].external_key, null, "authority external key");
    equal(answer.blocks[1].facts, wasmMessageLines, "third-party block");
    equal(answer.blocks[1].external_key, `secp256r1/${devicePublicHex}`, "external key");
    equal(answer.blocks[1].version, 5, "third-party datalog version");
  });
}

check("a wasm-minted token with an Ed25519 root verifies in ours", () => {
  const edRoot = new B.KeyPair(B.SignatureAlgorithm.Ed25519);
  const token = wasmMessage(edRoot, false);
  const answer = runTool("verify", {
    token: hex(token.toBytes()),
    root_public_key: publicHex(edRoot),
    algorithm: "ed25519",
  });
  equal(answer.blocks[1].facts, wasmMessageLines, "third-party block");
});

check("a damaged wasm-minted token or a wrong root key is refused by ours", () => {
  const good = wasmMessage(root, true).toBytes();
  for (const index of [good.length - 1, good.length - 70, 40]) {
    const bad = new Uint8Array(good);
    bad[index] ^= 1;
    const result = spawnSync(tool, ["verify"], {
      input: JSON.stringify({ token: hex(bad), root_public_key: rootPublicHex, algorithm: "secp256r1" }),
      encoding: "utf8",
    });
    equal(result.status, 2, `byte ${index} changed`);
  }
  const result = spawnSync(tool, ["verify"], {
    input: JSON.stringify({ token: hex(good), root_public_key: devicePublicHex, algorithm: "secp256r1" }),
    encoding: "utf8",
  });
  equal(result.status, 2, "wrong root key");
});

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
