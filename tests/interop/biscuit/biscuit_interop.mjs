// Checks our Biscuit tokens against the wasm build of the reference library
// (@biscuit-auth/biscuit-wasm), both ways:
//   - tokens we mint (a credential; a credential with a third-party block,
//     sealed) verify there and show the same facts and external key;
//   - tokens it mints (P-256 root, third-party block, sealed or not; Ed25519
//     root) verify here with the same facts and external key.
// Usage: node --experimental-wasm-modules biscuit_interop.mjs <biscuit_interop_tool>
import { spawnSync } from "node:child_process";
import {
  blockLines,
  check,
  equal,
  externalKeys,
  finish,
  hex,
  jsonTool,
  privateBytes,
  publicHex,
  skipUnlessInstalled,
  succeeds,
  toolArgument,
  unhex,
} from "../common.mjs";

skipUnlessInstalled("@biscuit-auth/biscuit-wasm");
const tool = toolArgument("biscuit_interop.mjs <biscuit_interop_tool>");
const runTool = jsonTool(tool);

const B = await import("@biscuit-auth/biscuit-wasm");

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

await check("our credential verifies in the wasm library with its facts", () => {
  const minted = runTool("mint", { root_private_key: hex(privateBytes(root)), authority: credentialFacts });
  equal(minted.root_public_key, rootPublicHex, "root public key derived from the same private key");
  const token = B.Biscuit.fromBytes(unhex(minted.token), root.getPublicKey());
  equal(token.countBlocks(), 1, "block count");
  equal(blockLines(token, 0), credentialLines, "authority block");
  equal(hex(token.toBytes()), minted.token, "re-serialized by the wasm library");
  // Usable by its authorizer: the default symbols resolve as the reference expects.
  const authorizer = new B.AuthorizerBuilder();
  authorizer.addCode('allow if role("admin"), right("read", "user", $item, $field);');
  // The library's default run limit is one millisecond of wall time, which a loaded
  // machine overruns; the limit is not what this check is about.
  const limits = { max_facts: 1000, max_iterations: 100, max_time_micro: 10_000_000 };
  equal(authorizer.buildAuthenticated(token).authorizeWithLimits(limits), 0, "authorizer policy");
  // An unsealed token of ours can be sealed and attenuated there.
  B.Biscuit.fromBytes(token.sealToken().toBytes(), root.getPublicKey());
});

await check("our sealed message (third-party block) verifies in the wasm library", () => {
  const minted = runTool("mint", {
    root_private_key: hex(privateBytes(root)),
    authority: credentialFacts,
    third_party: { private_key: hex(privateBytes(device)), facts: messageFacts },
    seal: true,
  });
  equal(minted.external_public_key, devicePublicHex, "external public key");
  const token = B.Biscuit.fromBytes(unhex(minted.token), root.getPublicKey());
  equal(token.countBlocks(), 2, "block count");
  equal(blockLines(token, 0), credentialLines, "authority block");
  equal(blockLines(token, 1), messageLines, "third-party block");
  equal(externalKeys(token), ["", devicePublicHex], "external keys");
  equal(succeeds(() => token.appendBlock(B.block`extra(1);`)), false, "sealed token refuses a new block");
});

await check("our unsealed message verifies in the wasm library", () => {
  const minted = runTool("mint", {
    root_private_key: hex(privateBytes(root)),
    authority: credentialFacts,
    third_party: { private_key: hex(privateBytes(device)), facts: messageFacts },
  });
  const token = B.Biscuit.fromBytes(unhex(minted.token), root.getPublicKey());
  equal(blockLines(token, 1), messageLines, "third-party block");
  equal(externalKeys(token), ["", devicePublicHex], "external keys");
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
  await check(`${sealed ? "a sealed" : "an unsealed"} wasm-minted message verifies in ours`, () => {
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

await check("a wasm-minted token with an Ed25519 root verifies in ours", () => {
  const edRoot = new B.KeyPair(B.SignatureAlgorithm.Ed25519);
  const token = wasmMessage(edRoot, false);
  const answer = runTool("verify", {
    token: hex(token.toBytes()),
    root_public_key: publicHex(edRoot),
    algorithm: "ed25519",
  });
  equal(answer.blocks[1].facts, wasmMessageLines, "third-party block");
});

// The exit status of our verify (2: refused) for a token and a P-256 root key.
function verifyStatus(token, rootKeyHex) {
  const request = { token: hex(token), root_public_key: rootKeyHex, algorithm: "secp256r1" };
  return spawnSync(tool, ["verify"], { input: JSON.stringify(request), encoding: "utf8" }).status;
}
await check("a damaged wasm-minted token or a wrong root key is refused by ours", () => {
  const good = wasmMessage(root, true).toBytes();
  for (const index of [good.length - 1, good.length - 70, 40]) {
    const bad = new Uint8Array(good);
    bad[index] ^= 1;
    equal(verifyStatus(bad, rootPublicHex), 2, `byte ${index} changed`);
  }
  equal(verifyStatus(good, devicePublicHex), 2, "wrong root key");
});

finish();
