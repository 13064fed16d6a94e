// Helpers shared by the interop scripts: the skip when the pinned packages are
// not installed, the tool argument, the check counter and its closing line,
// driving one of our JSON tools, and the hex, base58 and Biscuit-wasm views
// the scripts compare with.
import { existsSync } from "node:fs";
import { spawnSync } from "node:child_process";

// Exits 77 (CTest: skipped) unless every named package is installed in
// tests/interop/node_modules; under CI=true a missing package is a failure.
export function skipUnlessInstalled(...packages) {
  const modules = new URL("./node_modules/", import.meta.url);
  if (!packages.every((name) => existsSync(new URL(`${name}/package.json`, modules)))) {
    if (process.env.CI === "true") {
      console.log("FAILED: tests/interop/node_modules is missing and CI=true (scripts/setup installs it)");
      process.exit(1);
    }
    console.log("skipped: tests/interop/node_modules is missing (run scripts/setup)");
    process.exit(77);
  }
}

// The path of our tool, the script's first argument; without it the script
// prints its usage and exits 2.
export function toolArgument(usage) {
  const tool = process.argv[2];
  if (!tool) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return tool;
}

let passed = 0;
let failed = 0;
// Runs one named check (its body may be async) and counts it; a thrown error
// fails it with its stack and the script goes on with the next check.
export async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    // The wasm library throws plain objects: print them as JSON rather than "[object Object]".
    const text = error && error.stack ? error.stack : typeof error === "object" ? JSON.stringify(error) : String(error);
    console.log(`not ok - ${name}: ${text}`);
  }
}
// Prints the closing "N passed, N failed" line and exits 1 if any check failed.
export function finish() {
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}
// JSON text with object keys sorted, so that key order carries no meaning.
function canonical(value) {
  if (Array.isArray(value)) return value.map(canonical);
  if (value && typeof value === "object" && !(value instanceof Uint8Array)) {
    return Object.fromEntries(Object.keys(value).sort().map((key) => [key, canonical(value[key])]));
  }
  return value;
}
export function equal(actual, expected, what) {
  const a = JSON.stringify(canonical(actual));
  const e = JSON.stringify(canonical(expected));
  if (a !== e) throw new Error(`${what}: got ${a}, expected ${e}`);
}
// Whether `body` returns without throwing (resolves, when it is async): for
// checks that something is refused.
export function succeeds(body) {
  try {
    body();
    return true;
  } catch {
    return false;
  }
}
export async function resolves(body) {
  try {
    await body();
    return true;
  } catch {
    return false;
  }
}

// Our JSON tools read one request on standard input and answer one JSON object;
// `runTool(command, request)` returns the answer and throws when the tool fails.
export function jsonTool(tool) {
  return function runTool(command, request) {
    const result = spawnSync(tool, [command], { input: JSON.stringify(request), encoding: "utf8", maxBuffer: 64 << 20 });
    if (result.error) throw result.error;
    const answer = JSON.parse(result.stdout || "{}");
    if (result.status !== 0) throw new Error(`tool ${command} failed (${result.status}): ${answer.error ?? result.stderr}`);
    return answer;
  };
}

export const hex = (bytes) => Buffer.from(bytes).toString("hex");
export const unhex = (text) => new Uint8Array(Buffer.from(text, "hex"));

// Base58 with the Bitcoin alphabet, written here independently of ours.
const alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
export function base58(bytes) {
  let n = BigInt("0x" + (hex(bytes) || "0"));
  let text = "";
  while (n > 0n) {
    text = alphabet[Number(n % 58n)] + text;
    n /= 58n;
  }
  for (const byte of bytes) {
    if (byte !== 0) break;
    text = "1" + text;
  }
  return text;
}

// ---- views of @biscuit-auth/biscuit-wasm objects ----

export function privateBytes(keyPair) {
  const out = new Uint8Array(32);
  keyPair.getPrivateKey().toBytes(out);
  return out;
}
export const privateHex = (keyPair) => hex(privateBytes(keyPair));
// PublicKey.toBytes of this build cannot write 33-byte secp256r1 keys: read
// the hexadecimal key from its "algorithm/hex" text form instead.
export const publicHex = (keyPair) => keyPair.getPublicKey().toString().split("/")[1];

// The wasm library's view of a block: its printed Datalog, one statement per line.
export function blockLines(token, index) {
  return token
    .getBlockSource(index)
    .split(";\n")
    .map((line) => line.trim())
    .filter((line) => line.length > 0);
}
// The external key of each block as the wasm library prints the token.
export const externalKeys = (token) => [...token.toString().matchAll(/external key: ([0-9a-f]*)/g)].map((m) => m[1]);
