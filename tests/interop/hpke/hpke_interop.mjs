// HPKE interop: envelopes sealed by our crypto layer open in @hpke/core and
// envelopes sealed by @hpke/core open in ours, for the suite
// DHKEM(P-256, HKDF-SHA256) / HKDF-SHA256 / AES-256-GCM in base mode.
// Usage: node hpke_interop.mjs <path of hpke_interop_tool>
// Exits 77 when @hpke/core is not installed, 1 on any mismatch.

import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { check, expect, finish, hex, resolves, skipUnlessInstalled, toolArgument, unhex } from "../common.mjs";

skipUnlessInstalled("@hpke/core");
const toolPath = toolArgument("hpke_interop.mjs <hpke_interop_tool>");

const { CipherSuite, DhkemP256HkdfSha256, HkdfSha256, Aes256Gcm } = await import("@hpke/core");
const suite = new CipherSuite({ kem: new DhkemP256HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes256Gcm() });

// Runs our tool; the last argument goes through standard input (messages can
// be larger than a command-line argument may be).
function tool(...args) {
  const last = args.pop();
  const result = spawnSync(toolPath, [...args, "-"], { input: last, encoding: "utf8", maxBuffer: 64 << 20 });
  if (result.error) throw result.error;
  if (result.status !== 0 && result.status !== 2) {
    throw new Error(`tool ${args[0]} exited with ${result.status}: ${result.stderr}`);
  }
  return { status: result.status, ...JSON.parse(result.stdout) };
}

function ourKeygen() {
  const result = spawnSync(toolPath, ["keygen"], { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`keygen failed: ${result.stderr}`);
  return JSON.parse(result.stdout);
}

const info = new TextEncoder().encode("velthor/v3/reply");
const aad = randomBytes(32);
const sizes = [115, (1 << 20) + 3];

// @hpke/core seals, we open.
const ours = ourKeygen();
for (const size of sizes) {
  await check(`@hpke/core -> ours, ${size} bytes`, async () => {
    const plaintext = randomBytes(size);
    const recipientPublicKey = await suite.kem.deserializePublicKey(unhex(ours.publicKey));
    const sealed = await suite.seal({ recipientPublicKey, info }, plaintext, aad);
    expect(sealed.enc.byteLength === 65, `enc has ${sealed.enc.byteLength} bytes`);
    const opened = tool("open", ours.privateKey, hex(sealed.enc), hex(info), hex(aad), hex(sealed.ct));
    expect(opened.status === 0, `open failed: ${opened.error}`);
    expect(opened.plaintext === hex(plaintext), "plaintext differs");

    const tampered = new Uint8Array(sealed.ct);
    tampered[3] ^= 1;
    const refused = tool("open", ours.privateKey, hex(sealed.enc), hex(info), hex(aad), hex(tampered));
    expect(refused.error === "authenticationFailed", `tampered ciphertext gave ${JSON.stringify(refused)}`);
  });
}

// We seal, @hpke/core opens: with its own key pair and with our private key imported.
const theirs = await suite.kem.generateKeyPair();
const theirPublic = hex(await suite.kem.serializePublicKey(theirs.publicKey));
const ourPrivateInTheirs = await suite.kem.deserializePrivateKey(unhex(ours.privateKey));
for (const size of sizes) {
  await check(`ours -> @hpke/core, ${size} bytes`, async () => {
    const plaintext = randomBytes(size);
    const sealed = tool("seal", theirPublic, hex(info), hex(aad), hex(plaintext));
    expect(sealed.status === 0, `seal failed: ${sealed.error}`);
    const opened = await suite.open({ recipientKey: theirs, enc: unhex(sealed.enc), info }, unhex(sealed.ciphertext), aad);
    expect(hex(opened) === hex(plaintext), "plaintext differs");

    const opensWithOtherInfo = await resolves(() =>
      suite.open({ recipientKey: theirs, enc: unhex(sealed.enc), info: new Uint8Array(3) }, unhex(sealed.ciphertext), aad),
    );
    expect(!opensWithOtherInfo, "opened with another info");
  });
  await check(`ours -> @hpke/core with our key, ${size} bytes`, async () => {
    const plaintext = randomBytes(size);
    const sealed = tool("seal", ours.publicKey, hex(info), hex(aad), hex(plaintext));
    expect(sealed.status === 0, `seal failed: ${sealed.error}`);
    const opened = await suite.open(
      { recipientKey: ourPrivateInTheirs, enc: unhex(sealed.enc), info },
      unhex(sealed.ciphertext),
      aad,
    );
    expect(hex(opened) === hex(plaintext), "plaintext differs");
  });
}

finish();
