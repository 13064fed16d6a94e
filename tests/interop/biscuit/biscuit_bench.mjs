// The three realm token operations of bench/biscuit_bench.cpp, measured with
// the wasm build of the reference library, for comparison (not run by CTest):
// mint a credential (8 facts, P-256 root), append a third-party message block
// (12 facts, P-256 external key) and seal, parse and verify such a message.
// Usage: node --experimental-wasm-modules biscuit_bench.mjs [biscuit_interop_tool]
// With our interop tool given, it also parses a message that our library minted
// (P-256 next keys throughout, as realm messages are).
import { jsonTool, privateHex, skipUnlessInstalled, unhex } from "../common.mjs";

skipUnlessInstalled("@biscuit-auth/biscuit-wasm");
const B = await import("@biscuit-auth/biscuit-wasm");

function bench(name, fn, seconds = 2) {
  for (let i = 0; i < 20; i++) fn();  // warm-up
  let iterations = 0;
  const start = process.hrtime.bigint();
  const limit = BigInt(Math.round(seconds * 1e9));
  let elapsed = 0n;
  while (elapsed < limit) {
    fn();
    iterations += 1;
    elapsed = process.hrtime.bigint() - start;
  }
  const micros = Number(elapsed) / 1000 / iterations;
  console.log(`${name.padEnd(40)} ${micros.toFixed(1).padStart(10)} us/op  (${iterations} iterations)`);
}

const realm = "mQ8ZbGx3RZ5tE2bPu8n2kq8yNn2UwRk1xvX2p4m9s7Lz";
const deviceKey = "02".repeat(33);
const credentialCode = `
  protocol_version(3);
  token_type("realm_credential");
  realm("${realm}");
  device_key(hex:${deviceKey});
  issued_at(1700000000);
  role("requester");
  role("approver");
  right("read", "Private", "*", "*");
`;
const messageCode = `
  token_type("approval_request");
  realm("${realm}");
  origin("https://relay.example.org");
  request_id(hex:${"5a".repeat(32)});
  issued_at(1700000000);
  expires_at(1700000300);
  operation("access");
  access("read", "Private", "GitHub");
  client_name("deploy-agent");
  description("Read the GitHub token for the release job");
  reply_key(hex:${"04".repeat(65)});
  reply_address("relay:reply/8c1f");
`;

const root = new B.KeyPair(B.SignatureAlgorithm.Secp256r1);
const device = new B.KeyPair(B.SignatureAlgorithm.Secp256r1);

function mintCredential() {
  const builder = new B.BiscuitBuilder();
  builder.addCode(credentialCode);
  return builder.build(root.getPrivateKey());
}

function appendAndSeal(credential) {
  const blockBuilder = new B.BlockBuilder();
  blockBuilder.addCode(messageCode);
  const block = credential.getThirdPartyRequest().createBlock(device.getPrivateKey(), blockBuilder);
  return credential.appendThirdPartyBlock(device.getPublicKey(), block).sealToken();
}

const credential = B.Biscuit.fromBytes(mintCredential().toBytes(), root.getPublicKey());
const message = appendAndSeal(credential).toBytes();
const rootPublic = root.getPublicKey();

bench("wasm: mint credential", () => mintCredential().free());
bench("wasm: append+seal message", () => appendAndSeal(credential).free());
bench("wasm: parse+verify its own message", () => B.Biscuit.fromBytes(message, rootPublic).free());

const tool = process.argv[2];
if (tool) {
  const text = (t) => ({ text: t });
  const minted = jsonTool(tool)("mint", {
    root_private_key: privateHex(root),
    authority: [{ name: "realm", terms: [text(realm)] }, { name: "role", terms: [text("requester")] }],
    third_party: {
      private_key: privateHex(device),
      facts: [{ name: "access", terms: [text("read"), text("Private"), text("GitHub")] }],
    },
    seal: true,
  });
  const ours = unhex(minted.token);
  bench("wasm: parse+verify a message of ours", () => B.Biscuit.fromBytes(ours, rootPublic).free());
}
