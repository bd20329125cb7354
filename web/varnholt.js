// varnholt.js: a browser client for a varnholtsample server. No dependencies;
// copy it into your own page. The one thing it cannot do alone, sealing a
// domain password to the server's key, is a function you pass in.
//
//   const client = new VarnholtClient("http://127.0.0.1:8080/");
//   await client.logon(user, password)      nonce challenge; keeps the session, and
//                                           the account's device token (below)
//   await client.call(service, method, args)
//                                           a signed POST; resolves to the result
//                                           (JSON text where the method answers JSON)
//   client.sign("root/NetAuth.WhoAmI")      the full signed URL, for a link or a GET
//   await client.submitPass(userid, password, seal)
//                                           NetAuth.GetPublicKey, then SubmitPass with
//                                           both texts sealed by seal(text, publicKeyHex)
//                                           (a hex sealed box); resolves to true when the
//                                           domain accepted them and the local account
//                                           now has that password
//   await client.logout()                   ends the session
//
// Failures reject with a VarnholtError: `status` is the HTTP status (0 when the
// server could not be reached), `code` and `text` the error answer's errorCode
// and errorText; `message` reads "Error <code>: <text>".
//
// A session's calls are signed in order: use one client per session and do
// not share it between pages.
//
// Device tokens: at a logon the server gives a token for that account, which
// the client keeps in localStorage under the server's address and the account
// and shows at later logons of the account. The server then counts this
// browser's wrong passwords for its token alone, so someone guessing from the
// same address (a NAT, a lab) cannot lock this browser out. Pass
// { deviceTokens: null } to keep none, or any object with getItem and setItem.

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

const utf8 = (s) => new TextEncoder().encode(s);
const toHex = (bytes) => [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");

// CRC-32 of `text`, continued from `crc` (0 starts a new one).
export function crc32(text, crc = 0) {
  let c = (crc ^ 0xffffffff) >>> 0;
  for (const b of utf8(text)) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// SHA-256 (FIPS 180-4) in plain JavaScript, for pages served over plain HTTP
// from another machine: browsers offer crypto.subtle only to secure pages.
const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

export function sha256Plain(bytes) {
  const padded = new Uint8Array(((bytes.length + 9 + 63) >> 6) << 6);
  padded.set(bytes);
  padded[bytes.length] = 0x80;
  const view = new DataView(padded.buffer);
  view.setUint32(padded.length - 8, Math.floor(bytes.length / 0x20000000));
  view.setUint32(padded.length - 4, (bytes.length << 3) >>> 0);
  const h = new Uint32Array([
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  ]);
  const w = new Uint32Array(64);
  const rotr = (x, n) => (x >>> n) | (x << (32 - n));
  for (let off = 0; off < padded.length; off += 64) {
    for (let i = 0; i < 16; i++) w[i] = view.getUint32(off + 4 * i);
    for (let i = 16; i < 64; i++) {
      const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    let [a, b, c, d, e, f, g, hh] = h;
    for (let i = 0; i < 64; i++) {
      const t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
      const t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      [hh, g, f, e, d, c, b, a] = [g, f, e, (d + t1) >>> 0, c, b, a, (t1 + t2) >>> 0];
    }
    [a, b, c, d, e, f, g, hh].forEach((v, i) => { h[i] = (h[i] + v) >>> 0; });
  }
  const out = new Uint8Array(32);
  const outView = new DataView(out.buffer);
  h.forEach((v, i) => outView.setUint32(4 * i, v));
  return out;
}

// SHA-256 of the UTF-8 of `text` as 64 lower-case hex digits.
export async function sha256hex(text) {
  if (globalThis.crypto?.subtle) {
    return toHex(new Uint8Array(await crypto.subtle.digest("SHA-256", utf8(text))));
  }
  return toHex(sha256Plain(utf8(text)));
}

const hex8 = (n) => (n >>> 0).toString(16).padStart(8, "0");

function randomHex(bytes) {
  const a = new Uint8Array(bytes);
  crypto.getRandomValues(a);
  return toHex(a);
}

// The browser's localStorage, or none where there is none (Node, a sandbox).
function defaultStore() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export class VarnholtError extends Error {
  constructor(status, code, text) {
    super(`Error ${code}: ${text}`);
    this.name = "VarnholtError";
    this.status = status;
    this.code = code;
    this.text = text;
  }
}

// The error answer of `r` as a VarnholtError: {"errorCode":…,"errorText":…},
// or, for a method that failed, {"errorCode":500,"error":{"EClass":{…,
// "Message":…}}}, whose message is what a person needs to read.
async function failure(r) {
  const body = await r.text();
  try {
    const answer = JSON.parse(body);
    if (answer.errorText !== undefined) {
      return new VarnholtError(r.status, answer.errorCode ?? r.status, answer.errorText);
    }
    const raised = answer.error && typeof answer.error === "object" ? Object.values(answer.error)[0] : undefined;
    if (typeof raised?.Message === "string") {
      return new VarnholtError(r.status, answer.errorCode ?? r.status, raised.Message);
    }
  } catch {
    // not JSON: the status line says it
  }
  return new VarnholtError(r.status, r.status, body.trim() || r.statusText || "no answer text");
}

export class VarnholtClient {
  // `base` is the server's address, e.g. "http://127.0.0.1:8080/".
  constructor(base, { deviceTokens = defaultStore() } = {}) {
    this.base = base.endsWith("/") ? base : base + "/";
    this.timestamp = Math.floor(Date.now() / 256) >>> 0;
    this.deviceTokens = deviceTokens;
  }

  // The server tells names apart by all but the case of ASCII letters, so
  // the key folds those and no other: "Émile" and "émile" are two accounts.
  #tokenKey(user) {
    return `varnholt.deviceToken ${this.base} ${user.replace(/[A-Z]+/g, (s) => s.toLowerCase())}`;
  }

  // A store that refuses (storage switched off, a full quota) costs the token, not the logon.
  #readToken(user) {
    try {
      return this.deviceTokens.getItem(this.#tokenKey(user)) ?? "";
    } catch {
      return "";
    }
  }

  #keepToken(user, token) {
    // Only what a token can be: a server answers what it likes, and the
    // origin's storage is shared with every other server's tokens.
    if (!/^[A-Za-z0-9._~-]{1,256}$/.test(token)) return;
    try {
      this.deviceTokens.setItem(this.#tokenKey(user), token);
    } catch {
      // the next logon asks for a new one
    }
  }

  async #fetch(url, options) {
    let r;
    try {
      r = await fetch(url, options);
    } catch (e) {
      throw new VarnholtError(0, 0, `the server at ${this.base} cannot be reached (${e.message})`);
    }
    if (!r.ok) throw await failure(r);
    // A logout is answered 200 with an empty body.
    const body = await r.text();
    return body ? JSON.parse(body) : undefined;
  }

  // Logs on with a plain password; the stored form is SHA-256 of "salt" + password.
  async logon(user, password) {
    return this.logonWithHash(user, await sha256hex("salt" + password));
  }

  async logonWithHash(user, passwordHash) {
    const name = encodeURIComponent(user);
    const nonce = (await this.#fetch(`${this.base}root/auth?UserName=${name}`)).result;
    const clientNonce = randomHex(32);
    const digest = await sha256hex("root" + nonce + clientNonce + user + passwordHash);
    // Shown when kept; an empty one asks the server for a token.
    const device = this.deviceTokens ? `&DeviceToken=${encodeURIComponent(this.#readToken(user))}` : "";
    const answer = await this.#fetch(
      `${this.base}root/auth?UserName=${name}&Password=${digest}&ClientNonce=${clientNonce}${device}`);
    if (typeof answer.devicetoken === "string") {
      if (this.deviceTokens) this.#keepToken(user, answer.devicetoken);
      delete answer.devicetoken;  // not the page's to show
    }
    this.session = answer;
    this.sessionId = Number.parseInt(answer.result, 10);
    this.signingKey = crc32(passwordHash, crc32(answer.result));
    return answer;
  }

  // The full address of `url` ("root/...") with its session_signature.
  sign(url) {
    if (!this.session) throw new VarnholtError(0, 0, "not logged on");
    const ts = hex8(this.timestamp++);
    const signature = crc32(url, crc32(ts, this.signingKey));
    const sep = url.includes("?") ? "&" : "?";
    return `${this.base}${url}${sep}session_signature=${hex8(this.sessionId)}${ts}${hex8(signature)}`;
  }

  // Calls Service.Method with its arguments in declaration order; returns the result.
  async call(service, method, args = []) {
    const answer = await this.#fetch(this.sign(`root/${service}.${method}`), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    return answer.result[0];
  }

  async submitPass(userid, password, seal) {
    const key = await this.call("NetAuth", "GetPublicKey");
    return this.call("NetAuth", "SubmitPass", [seal(userid, key), seal(password, key), ""]);
  }

  async logout() {
    const user = encodeURIComponent(this.session.logonname);
    await this.#fetch(this.sign(`root/auth?UserName=${user}&Session=${this.sessionId}`));
    this.session = undefined;
  }
}
