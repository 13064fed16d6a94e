// Checks realm credentials against the wasm build of the reference Biscuit
// library (@biscuit-auth/biscuit-wasm), both ways:
//   - device and routing credentials we mint verify there with exactly the
//     credential facts, in their order; a message we mint on one verifies there
//     with its facts, its external key and no room for another block;
//   - credentials it builds with the same facts are read here as the same
//     credential, and messages it builds on them are read here; with an extra
//     fact, a check, a rule, another external key or no seal they are refused.
// Usage: node --experimental-wasm-modules identity_interop.mjs <identity_interop_tool>
import {
  base58,
  blockLines,
  check,
  equal,
  externalKeys,
  finish,
  hex,
  jsonTool,
  privateHex,
  publicHex,
  skipUnlessInstalled,
  succeeds,
  toolArgument,
  unhex,
} from "../common.mjs";

skipUnlessInstalled("@biscuit-auth/biscuit-wasm");
const runTool = jsonTool(toolArgument("identity_interop.mjs <identity_interop_tool>"));

const B = await import("@biscuit-auth/biscuit-wasm");

const issuedAt = 1700000000;
const now = issuedAt + 30;
const root = new B.KeyPair(B.SignatureAlgorithm.Secp256r1);
const device = new B.KeyPair(B.SignatureAlgorithm.Secp256r1);
const rootText = base58(unhex(publicHex(root)));
const deviceHex = publicHex(device);

const roles = ["requester", "approver"];
const rights = [
  ["read", "*", "*", "*"],
  ["ssh_sign", "Private", "GitHub Key", "private_key"],
  ["write", "user", "*", "*"], // "user" is one of the format's default symbols
];
const quote = (t) => `"${t}"`;
// The credential facts in their written order, as the wasm library prints them.
function credentialLines(kind) {
  return [
    "protocol_version(3)",
    `token_type("${kind === "routing" ? "realm_routing_credential" : "realm_credential"}")`,
    `realm("${rootText}")`,
    `device_key(hex:${deviceHex})`,
    `issued_at(${issuedAt})`,
    ...roles.map((role) => `role("${role}")`),
    ...(kind === "routing" ? [] : rights.map((right) => `right(${right.map(quote).join(", ")})`)),
  ];
}
const expectedCredential = (kind) => ({
  realm: rootText,
  device_key: deviceHex,
  roles,
  issued_at: issuedAt,
  rights: kind === "routing" ? [] : rights,
});

function mintHere(kind) {
  const minted = runTool("mint-credential", {
    root_private_key: privateHex(root),
    kind,
    device_public_key: deviceHex,
    roles,
    rights: kind === "routing" ? [] : rights,
    issued_at: issuedAt,
  });
  equal(minted.root, rootText, "root key text");
  return minted.token;
}

function readHere(token, kind, shape) {
  return runTool("read", { token: hex(token), root: rootText, realm: rootText, now, kind, shape });
}

// ---- what we mint, checked by the wasm library ----

for (const kind of ["device", "routing"]) {
  await check(`our ${kind} credential verifies in the wasm library with exactly its facts`, () => {
    const token = B.Biscuit.fromBytes(unhex(mintHere(kind)), root.getPublicKey());
    equal(token.countBlocks(), 1, "block count");
    equal(blockLines(token, 0), credentialLines(kind), "authority block");
    equal(externalKeys(token), [""], "external keys");
  });
}

const messageFacts = [
  { name: "token_type", terms: [{ text: "realm_subscription" }] },
  { name: "realm", terms: [{ text: rootText }] },
  { name: "issued_at", terms: [{ int: now }] },
  { name: "expires_at", terms: [{ int: now + 900 }] },
  { name: "packet", terms: [{ bytes: "00ff10" }] },
  { name: "allow_export", terms: [{ bool: false }] },
];
const messageLines = [
  'token_type("realm_subscription")',
  `realm("${rootText}")`,
  `issued_at(${now})`,
  `expires_at(${now + 900})`,
  "packet(hex:00ff10)",
  "allow_export(false)",
];

await check("our message on our routing credential verifies in the wasm library", () => {
  const minted = runTool("mint-message", {
    credential: mintHere("routing"),
    kind: "routing",
    device_private_key: privateHex(device),
    root: rootText,
    now,
    facts: messageFacts,
  });
  const token = B.Biscuit.fromBytes(unhex(minted.token), root.getPublicKey());
  equal(token.countBlocks(), 2, "block count");
  equal(blockLines(token, 0), credentialLines("routing"), "authority block");
  equal(blockLines(token, 1), messageLines, "message block");
  equal(externalKeys(token), ["", deviceHex], "external keys");
  equal(succeeds(() => token.appendBlock(B.block`extra(1);`)), false, "the sealed message refuses another block");
});

// ---- what the wasm library builds, read here ----

function wasmCredential(kind, extra = "") {
  const tokenType = kind === "routing" ? "realm_routing_credential" : "realm_credential";
  const builder = B.biscuit`
    protocol_version(3);
    token_type(${tokenType});
    realm(${rootText});
    device_key(${unhex(deviceHex)});
    issued_at(${issuedAt});
  `;
  for (const role of roles) builder.addFact(B.fact`role(${role})`);
  if (kind !== "routing") {
    for (const [operation, vault, item, field] of rights) {
      builder.addFact(B.fact`right(${operation}, ${vault}, ${item}, ${field})`);
    }
  }
  if (extra) builder.addCode(extra);
  return builder.build(root.getPrivateKey());
}

function wasmMessage(credential, signer, sealed) {
  const request = credential.getThirdPartyRequest();
  const block = request.createBlock(
    signer.getPrivateKey(),
    B.block`
      token_type("realm_subscription");
      realm(${rootText});
      issued_at(${now});
      expires_at(${now + 900});
      packet(${unhex("00ff10")});
      allow_export(false);
    `
  );
  const token = credential.appendThirdPartyBlock(signer.getPublicKey(), block);
  return sealed ? token.sealToken() : token;
}

for (const kind of ["device", "routing"]) {
  await check(`a wasm-built ${kind} credential with the same facts reads here as the same credential`, () => {
    const token = wasmCredential(kind);
    equal(blockLines(token, 0), credentialLines(kind), "facts as built there");
    const answer = readHere(token.toBytes(), kind, "credential");
    equal(answer.accepted, true, `accepted (${answer.error})`);
    equal(answer.credential, expectedCredential(kind), "credential read");
  });
}

await check("a wasm-built routing message reads here with its facts", () => {
  const token = wasmMessage(wasmCredential("routing"), device, true);
  const answer = readHere(token.toBytes(), "routing", "message");
  equal(answer.accepted, true, `accepted (${answer.error})`);
  equal(answer.credential, expectedCredential("routing"), "credential read");
  equal(answer.message_facts, messageLines, "message facts");
});

const refused = [
  ["a credential with an extra fact", () => wasmCredential("device", "note(1);").toBytes(), "device", "credential"],
  ["a credential with a check", () => wasmCredential("device", 'check if time($t), $t < 2000000000;').toBytes(), "device", "credential"],
  ["a credential with a rule", () => wasmCredential("device", "grant($x) <- role($x);").toBytes(), "device", "credential"],
  ["a device credential read as routing", () => wasmCredential("device").toBytes(), "routing", "credential"],
  ["a message signed by another key", () => {
    const stranger = new B.KeyPair(B.SignatureAlgorithm.Secp256r1);
    return wasmMessage(wasmCredential("routing"), stranger, true).toBytes();
  }, "routing", "message"],
  ["an unsealed message", () => wasmMessage(wasmCredential("routing"), device, false).toBytes(), "routing", "message"],
];
for (const [name, build, kind, shape] of refused) {
  await check(`${name} built by the wasm library is refused here`, () => {
    const answer = readHere(build(), kind, shape);
    equal(answer.accepted, false, "accepted");
    equal(answer.error, "invalidToken", "error");
  });
}

finish();
