// Checks the realm message tokens against independent implementations:
//   - every relay token we mint (publication, receipt, completion, decision,
//     subscription) verifies in the wasm build of the reference Biscuit library
//     (@biscuit-auth/biscuit-wasm) with the root key, holds exactly the facts
//     its format lists, in order, in a sealed block signed by the right
//     external key, on the right routing credential;
//   - the broker packets inside them open in @hpke/core with the realm's
//     request key only under their label and realm, and hold a request or
//     cancellation that verifies there with exactly its facts on the right
//     device credential; the response and its reply envelope likewise;
//   - requests and cancellations built by the wasm library and sealed by
//     @hpke/core open here, and are refused for another origin, label or shape.
// Usage: node --experimental-wasm-modules relay_interop.mjs <relay_interop_tool>
import { createECDH, createHash } from "node:crypto";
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
  resolves,
  skipUnlessInstalled,
  succeeds,
  toolArgument,
  unhex,
} from "../common.mjs";

skipUnlessInstalled("@biscuit-auth/biscuit-wasm", "@hpke/core");
const runTool = jsonTool(toolArgument("relay_interop.mjs <relay_interop_tool>"));

const B = await import("@biscuit-auth/biscuit-wasm");
const { CipherSuite, DhkemP256HkdfSha256, HkdfSha256, Aes256Gcm } = await import("@hpke/core");
const suite = new CipherSuite({ kem: new DhkemP256HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes256Gcm() });

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const utf8 = (text) => new TextEncoder().encode(text);

const hexFact = (lines, name) => {
  const line = lines.find((l) => l.startsWith(`${name}(hex:`));
  if (!line) throw new Error(`no ${name} fact`);
  return line.slice(name.length + 5, -1);
};

// ---- the realm ----

const now = 1700000000;
const origin = "https://relay.example.com:8443";
const root = new B.KeyPair(B.SignatureAlgorithm.Secp256r1);
const requester = new B.KeyPair(B.SignatureAlgorithm.Secp256r1);
const approver = new B.KeyPair(B.SignatureAlgorithm.Secp256r1);
const rootText = base58(unhex(publicHex(root)));

function p256KeyPair() {
  const ecdh = createECDH("prime256v1");
  ecdh.generateKeys();
  const privateKey = Buffer.alloc(32);
  const raw = ecdh.getPrivateKey();
  raw.copy(privateKey, 32 - raw.length);
  return { privateKey: new Uint8Array(privateKey), publicKey: new Uint8Array(ecdh.getPublicKey()) };
}
const requestKey = p256KeyPair();
const replyKey = p256KeyPair();
const packetInfo = (label, realm = rootText) => utf8(`velthor/v3/${label}/${realm}`);

async function hpkeOpen(privateKey, enc, ct, info, aad) {
  const recipientKey = await suite.kem.deserializePrivateKey(privateKey);
  return new Uint8Array(await suite.open({ recipientKey, enc, info }, ct, aad));
}
async function openPacket(packetHex, label, realm = rootText) {
  const packet = unhex(packetHex);
  return hpkeOpen(requestKey.privateKey, packet.slice(0, 65), packet.slice(65), packetInfo(label, realm), new Uint8Array(0));
}
async function sealPacket(plaintext, label, realm = rootText) {
  const recipientPublicKey = await suite.kem.deserializePublicKey(requestKey.publicKey);
  const sealed = await suite.seal({ recipientPublicKey, info: packetInfo(label, realm) }, plaintext, new Uint8Array(0));
  return hex(new Uint8Array([...new Uint8Array(sealed.enc), ...new Uint8Array(sealed.ct)]));
}

const right = ["read", "Staging", "*", "*"];
const quote = (t) => `"${t}"`;
function credentialLines(keyPair, role, kind) {
  return [
    "protocol_version(3)",
    `token_type("${kind === "routing" ? "realm_routing_credential" : "realm_credential"}")`,
    `realm("${rootText}")`,
    `device_key(hex:${publicHex(keyPair)})`,
    `issued_at(${now - 3600})`,
    `role("${role}")`,
    ...(kind === "routing" ? [] : [`right(${right.map(quote).join(", ")})`]),
  ];
}

const requestID = "42".repeat(32);
const header = (type, issuedAt) => [
  `token_type("${type}")`,
  `realm("${rootText}")`,
  `origin("${origin}")`,
  `request_id(hex:${requestID})`,
  `issued_at(${issuedAt})`,
  `expires_at(${now + 300})`,
];
const requestLines = () => [
  'token_type("approval_request")',
  `realm("${rootText}")`,
  `origin("${origin}")`,
  `request_id(hex:${requestID})`,
  'operation("access")',
  'access("read", "Staging", "db-password")',
  'description("Deploy staging")',
  'model("claude")',
  'path("/work/project")',
  `reply_key(hex:${hex(replyKey.publicKey)})`,
  'reply_address("fh:reply")',
  `issued_at(${now})`,
  `expires_at(${now + 300})`,
];

// A sealed message in the wasm library: two blocks, the credential and the
// message facts, the message signed by `signer`, nothing more can be appended.
function verifyMessage(tokenHex, signer, role, kind, expectedLines) {
  const token = B.Biscuit.fromBytes(unhex(tokenHex), root.getPublicKey());
  equal(token.countBlocks(), 2, "block count");
  equal(blockLines(token, 0), credentialLines(signer, role, kind), "credential block");
  const lines = blockLines(token, 1);
  equal(lines, expectedLines(lines), "message block");
  equal(externalKeys(token), ["", publicHex(signer)], "external keys");
  equal(succeeds(() => token.appendBlock(B.block`extra(1);`)), false, "sealed");
  return lines;
}

// ---- what we mint ----

const minted = runTool("mint", {
  root_private_key: privateHex(root),
  requester_private_key: privateHex(requester),
  approver_private_key: privateHex(approver),
  request_public_key: hex(requestKey.publicKey),
  reply_public_key: hex(replyKey.publicKey),
  now,
});
equal(minted.root, rootText, "root key text");
const requestDigest = sha256(unhex(minted.request));

await check("the request verifies in the wasm library with exactly its facts", () => {
  verifyMessage(minted.request, requester, "requester", "device", () => requestLines());
});

let publicationPacket = "";
await check("the publication verifies with its header and packet", () => {
  const lines = verifyMessage(minted.publication, requester, "requester", "routing", (lines) => {
    publicationPacket = hexFact(lines, "packet");
    return [...header("realm_publication", now), `packet(hex:${publicationPacket})`];
  });
  equal(lines.length, 7, "fact count");
  equal(sha256(unhex(publicationPacket)), minted.publication_digest, "publication digest");
});

await check("the publication's packet opens in @hpke/core to the request token", async () => {
  equal(hex(await openPacket(publicationPacket, "request")), minted.request, "request token");
  for (const [label, realm] of [["cancellation", rootText], ["request", rootText + "x"]]) {
    equal(await resolves(() => openPacket(publicationPacket, label, realm)), false, `opened as ${label} for ${realm}`);
  }
});

await check("the receipt verifies with its header and publication digest", () => {
  verifyMessage(minted.receipt, approver, "approver", "routing", () => [
    ...header("realm_receipt", now + 5),
    `publication_digest(hex:${minted.publication_digest})`,
  ]);
});

const cancellationLines = (issuedAt) => [...header("realm_cancellation", issuedAt), `request_digest(hex:${requestDigest})`];

for (const [name, issuedAt, extra] of [
  ["completion", now + 10, []],
  ["decision", now + 12, ['outcome("approved")']],
]) {
  let packet = "";
  await check(`the ${name} verifies with its header, digest${extra.length ? ", outcome" : ""} and packet`, () => {
    verifyMessage(minted[name], approver, "approver", "routing", (lines) => {
      packet = hexFact(lines, "packet");
      return [
        ...header(`realm_${name}`, issuedAt),
        `publication_digest(hex:${minted.publication_digest})`,
        ...extra,
        `packet(hex:${packet})`,
      ];
    });
  });
  await check(`the ${name}'s packet holds a cancellation on the approver's device credential`, async () => {
    const cancellation = hex(await openPacket(packet, "cancellation"));
    verifyMessage(cancellation, approver, "approver", "device", () => cancellationLines(issuedAt));
    equal(await resolves(() => openPacket(packet, "request")), false, "opened with the label request");
  });
}
await check("the completion fits a cleanup proof", () => {
  equal(minted.completion.length / 2 <= 16384, true, "at most 16384 bytes");
});

await check("the subscription verifies with exactly its facts", () => {
  verifyMessage(minted.subscription, approver, "approver", "routing", () => [
    'token_type("realm_subscription")',
    `realm("${rootText}")`,
    `origin("${origin}")`,
    `issued_at(${now})`,
    `expires_at(${now + 900})`,
    `push_token("${"a".repeat(64)}")`,
    'push_environment("sandbox")',
    'push_presentation("sound")',
    `live_activity_token("${"c".repeat(80)}")`,
  ]);
});

const responseLines = () => [
  'token_type("approval_response")',
  `realm("${rootText}")`,
  `request_digest(hex:${requestDigest})`,
  `decided_at(${now + 10})`,
  `expires_at(${now + 300})`,
  'outcome("approved")',
  'resolved("read", "Staging", "db-password", "Staging", "db-password")',
  'result_kind("items")',
  `result(hex:${hex(utf8("secret-value"))})`,
  `cleanup_proof(hex:${minted.completion})`,
];
await check("the response verifies with exactly its facts and the completion as proof", () => {
  verifyMessage(minted.response, approver, "approver", "device", responseLines);
});

await check("the reply envelope opens in @hpke/core to the response", async () => {
  const envelope = unhex(minted.envelope);
  equal(envelope[0], 3, "first byte");
  equal(hex(envelope.slice(1, 33)), requestID, "request id");
  const info = utf8("velthor/v3/reply");
  const opened = await hpkeOpen(replyKey.privateKey, envelope.slice(33, 98), envelope.slice(98), info, unhex(requestDigest));
  equal(hex(opened), minted.response, "response token");
  const otherDigest = new Uint8Array(32);
  const opensWithOtherDigest = await resolves(() =>
    hpkeOpen(replyKey.privateKey, envelope.slice(33, 98), envelope.slice(98), info, otherDigest),
  );
  equal(opensWithOtherDigest, false, "opened with another digest");
});

// ---- what the wasm library builds, opened here ----

function wasmCredential(keyPair, role, kind) {
  const builder = B.biscuit`
    protocol_version(3);
    token_type(${kind === "routing" ? "realm_routing_credential" : "realm_credential"});
    realm(${rootText});
    device_key(${unhex(publicHex(keyPair))});
    issued_at(${now - 3600});
    role(${role});
  `;
  if (kind !== "routing") builder.addFact(B.fact`right(${right[0]}, ${right[1]}, ${right[2]}, ${right[3]})`);
  return builder.build(root.getPrivateKey());
}
function wasmMessage(credential, signer, block) {
  const request = credential.getThirdPartyRequest();
  return credential.appendThirdPartyBlock(signer.getPublicKey(), request.createBlock(signer.getPrivateKey(), block)).sealToken();
}
function wasmRequest(extra = "") {
  const block = B.block`
    token_type("approval_request");
    realm(${rootText});
    origin(${origin});
    request_id(${unhex(requestID)});
    operation("access");
    access("read", "Staging", "db-password");
    description("Deploy staging");
    model("claude");
    path("/work/project");
    reply_key(${replyKey.publicKey});
    reply_address("fh:reply");
    issued_at(${now});
    expires_at(${now + 300});
  `;
  if (extra) block.addCode(extra);
  return wasmMessage(wasmCredential(requester, "requester", "device"), requester, block);
}
function wasmCancellation(kind = "device") {
  const block = B.block`
    token_type("realm_cancellation");
    realm(${rootText});
    origin(${origin});
    request_id(${unhex(requestID)});
    issued_at(${now + 10});
    expires_at(${now + 300});
    request_digest(${unhex(requestDigest)});
  `;
  return wasmMessage(wasmCredential(approver, "approver", kind), approver, block);
}
const openHere = (command, packet, options = {}) =>
  runTool(command, {
    packet,
    request_private_key: hex(requestKey.privateKey),
    root: rootText,
    origin: options.origin ?? origin,
    now: now + 20,
  });

await check("a wasm-built request sealed by @hpke/core opens here as the same request", async () => {
  const token = wasmRequest();
  equal(blockLines(token, 1), requestLines(), "facts as built there");
  const answer = openHere("open-publication", await sealPacket(token.toBytes(), "request"));
  equal(answer.accepted, true, `accepted (${answer.error})`);
  equal(answer.request, {
    request_id: requestID,
    digest: sha256(token.toBytes()),
    accesses: [["read", "Staging", "db-password"]],
    description: "Deploy staging",
    reply_key: hex(replyKey.publicKey),
    reply_address: "fh:reply",
    issued_at: now,
    expires_at: now + 300,
    requester: publicHex(requester),
  }, "request read");
});

await check("a wasm-built cancellation sealed by @hpke/core opens here", async () => {
  const answer = openHere("open-cancellation", await sealPacket(wasmCancellation().toBytes(), "cancellation"));
  equal(answer.accepted, true, `accepted (${answer.error})`);
  equal(answer.cancellation, {
    request_id: requestID,
    request_digest: requestDigest,
    expires_at: now + 300,
    approver: publicHex(approver),
  }, "cancellation read");
});

const refusals = [
  ["a request for another origin", "open-publication", async () => sealPacket(wasmRequest().toBytes(), "request"),
    { origin: "https://other.example.com" }, "invalidToken"],
  ["a request with an extra fact", "open-publication", async () => sealPacket(wasmRequest("note(1);").toBytes(), "request"),
    {}, "invalidToken"],
  ["a request sealed with the label cancellation", "open-publication",
    async () => sealPacket(wasmRequest().toBytes(), "cancellation"), {}, "crypto"],
  ["a request sealed for another realm", "open-publication",
    async () => sealPacket(wasmRequest().toBytes(), "request", rootText + "x"), {}, "crypto"],
  ["a cancellation sealed with the label request", "open-cancellation",
    async () => sealPacket(wasmCancellation().toBytes(), "request"), {}, "crypto"],
  ["a cancellation on a routing credential", "open-cancellation",
    async () => sealPacket(wasmCancellation("routing").toBytes(), "cancellation"), {}, "invalidToken"],
  ["a cancellation for another origin", "open-cancellation",
    async () => sealPacket(wasmCancellation().toBytes(), "cancellation"), { origin: "https://other.example.com" },
    "invalidToken"],
];
for (const [name, command, build, options, error] of refusals) {
  await check(`${name} is refused here`, async () => {
    const answer = openHere(command, await build(), options);
    equal(answer.accepted, false, "accepted");
    equal(answer.error, error, "error");
  });
}

finish();
