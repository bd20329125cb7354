// A browser client for varnholtsample: nonce logon, signed URLs, service calls.
// No dependencies: SHA-256 from WebCrypto, CRC-32 below.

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

// CRC-32 of `text`, continued from `crc` (0 starts a new one).
export function crc32(text, crc = 0) {
  let c = (crc ^ 0xffffffff) >>> 0;
  for (const b of utf8(text)) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

export async function sha256hex(text) {
  const digest = await crypto.subtle.digest("SHA-256", utf8(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

const hex8 = (n) => (n >>> 0).toString(16).padStart(8, "0");

function randomHex(bytes) {
  const a = new Uint8Array(bytes);
  crypto.getRandomValues(a);
  return [...a].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export class VarnholtClient {
  // `base` is the server's address with a trailing slash, e.g. "http://127.0.0.1:8080/".
  constructor(base) {
    this.base = base.endsWith("/") ? base : base + "/";
    this.timestamp = Math.floor(Date.now() / 256) >>> 0;
  }

  // Logs on with a plain password; the stored form is SHA-256 of "salt" + password.
  async logon(user, password) {
    return this.logonWithHash(user, await sha256hex("salt" + password));
  }

  async logonWithHash(user, passwordHash) {
    const name = encodeURIComponent(user);
    let r = await fetch(`${this.base}root/auth?UserName=${name}`);
    const nonce = (await r.json()).result;
    const clientNonce = randomHex(32);
    const digest = await sha256hex("root" + nonce + clientNonce + user + passwordHash);
    r = await fetch(`${this.base}root/auth?UserName=${name}&Password=${digest}&ClientNonce=${clientNonce}`);
    const answer = await r.json();
    if (!r.ok) throw new Error(answer.errorText || `logon failed (${r.status})`);
    this.session = answer;
    this.sessionId = Number.parseInt(answer.result, 10);
    this.signingKey = crc32(passwordHash, crc32(answer.result));
    return answer;
  }

  // The full address of `url` ("root/...") with its session_signature.
  sign(url) {
    const ts = hex8(this.timestamp++);
    const signature = crc32(url, crc32(ts, this.signingKey));
    const sep = url.includes("?") ? "&" : "?";
    return `${this.base}${url}${sep}session_signature=${hex8(this.sessionId)}${ts}${hex8(signature)}`;
  }

  // Calls Service.Method with its arguments in declaration order; returns the result.
  async call(service, method, args = []) {
    const r = await fetch(this.sign(`root/${service}.${method}`), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    const answer = await r.json();
    if (!r.ok) {
      const detail = answer.errorText ?? JSON.stringify(answer.error);
      throw new Error(`${r.status}: ${detail}`);
    }
    return answer.result[0];
  }

  async logout() {
    const user = encodeURIComponent(this.session.logonname);
    await fetch(this.sign(`root/auth?UserName=${user}&Session=${this.sessionId}`));
    this.session = undefined;
  }
}
