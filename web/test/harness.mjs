// What the browser tests share: a real server in console mode with the
// page listener, the test peers' ports and CA, headless Chromium.
import assert from "node:assert/strict";
import { before, after } from "node:test";
import { spawn, execFileSync } from "node:child_process";
import { createHmac, createHash, X509Certificate } from "node:crypto";
import { mkdtempSync, writeFileSync, readFileSync, rmSync, existsSync, copyFileSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const webDir = dirname(dirname(fileURLToPath(import.meta.url)));
export const top = dirname(webDir);
const exe = process.env.VARNHOLT_EXE ?? join(top, "build", "varnholtsample");
const peersDir = process.env.PEERS_DIR ?? join(top, "build", "peers");
export const tokenSecret = "kkkkkkkkkkkkkkkkkkkk-secret-zzzzzzzzzzzzzzzzzzzzz";

function peers() {
  const file = join(peersDir, "ports");
  if (!existsSync(file)) throw new Error(`no test peers in ${peersDir}: run scripts/test-peers.sh start`);
  return readFileSync(file, "utf8");
}
const ldapPort = () => /LDAP_PORT=(\d+)/.exec(peers())[1];
// The test CA that scripts/test-peers.sh made (scripts/test-ca.sh).
export const testCa = (file) => join(peersDir, "tls", file);

const b64url = (s) => Buffer.from(s).toString("base64url");
export function token(issuer) {
  const now = Math.floor(Date.now() / 1000);
  const head = b64url('{"alg":"HS256","typ":"JWT"}') + "." +
    b64url(JSON.stringify({ iss: issuer, iat: now, exp: now + 3600 }));
  return head + "." + createHmac("sha256", tokenSecret).update(head).digest("base64url");
}
export const sha256hex = (text) => createHash("sha256").update(text).digest("hex");

// A server in console mode over a fresh home: the API (and HTTPS with the
// test CA's certificate when `tls`), the page listener serving web/, the
// test slapd, the sample directory. Resolves to its addresses and a stop().
export async function startServer({ tls = false } = {}) {
  const home = mkdtempSync(join(tmpdir(), "vhweb-"));
  // Every listener takes a free port (0) and the console names it: a port
  // chosen here could be taken by another process before the server binds it.
  let ini = "[server]\ndomain=example.org\n" +
    `[settings]\nInitialPassword=qwertyz\nTokenSecret=${tokenSecret}\nport=0\n` +
    `[web]\nport=0\nroot=${webDir}\n` +
    `[ldap]\nuri=ldap://127.0.0.1:${ldapPort()}\nbind=uid={user},ou=people,dc=example,dc=org\ntimeout=2\n` +
    "[directory]\nurl=sqlite:directory.db3\n";
  if (tls) {
    // The certificate followed by its CA, as a full chain would be.
    writeFileSync(join(home, "chain.pem"),
      readFileSync(testCa("server.pem"), "utf8") + readFileSync(testCa("ca.pem"), "utf8"));
    copyFileSync(testCa("server.key"), join(home, "key.pem"));
    chmodSync(join(home, "key.pem"), 0o600);
    ini += `[tls]\nport=0\ncertificate=chain.pem\nkey=key.pem\n`;
  }
  writeFileSync(join(home, "varnholtsample.ini"), ini);
  const sql = execFileSync("bash", [join(top, "scripts", "directory-sample.sh"), "both"]);
  execFileSync("sqlite3", [join(home, "directory.db3")], { input: sql });
  const server = spawn(exe, ["-c"], { env: { ...process.env, VARNHOLTSAMPLE_HOME: home } });
  let console = "";
  await new Promise((resolve, reject) => {
    server.stdout.on("data", (d) => { console += d; if (console.includes("Press [Enter]")) resolve(); });
    server.on("exit", () => reject(new Error("server ended: " + console)));
  });
  const portIn = (pattern) => {
    const m = console.match(pattern);
    if (!m) throw new Error(`the console names no port (${pattern}): ${console}`);
    return Number(m[1]);
  };
  const apiPort = portIn(/API: http:\/\/127\.0\.0\.1:(\d+)\//);
  const pagePort = portIn(/Page listener on \S*:(\d+) serving/);
  const tlsPort = tls ? portIn(/ and HTTPS (\d+), /) : 0;
  return {
    console,
    apiPort,
    pagePort,
    api: tls ? `https://127.0.0.1:${tlsPort}/` : `http://127.0.0.1:${apiPort}/`,
    page: `http://127.0.0.1:${pagePort}/`,
    async stop() {
      if (server.exitCode === null) {
        server.stdin.write("\n");
        await new Promise((resolve) => server.on("exit", resolve));
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// The SPKI hash Chromium takes in --ignore-certificate-errors-spki-list.
export function spkiHash(pemFile) {
  const key = new X509Certificate(readFileSync(pemFile)).publicKey;
  return createHash("sha256").update(key.export({ type: "spki", format: "der" })).digest("base64");
}

export function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           ...extraArgs],
  });
}

// A page whose errors fail the test at its end.
export async function openPage(browser, url) {
  const page = await browser.newPage();
  const errors = [], missing = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("response", (r) => { if (r.status() === 404) missing.push(r.url()); });
  await page.goto(url);
  page.checkErrors = () => {
    assert.deepEqual(errors, [], "the page raised no error");
    assert.deepEqual(missing, [], "the page asked for nothing that is not there");
  };
  return page;
}

// For a test file: before its tests, a server (startServer's `tls`), a
// browser (with `browserArgs()`) and the sample page opened against the
// server's API; after them, the page's errors checked and all of it stopped.
// The returned object holds server, browser and page once `before` has run.
export function pageSession({ tls = false, browserArgs = () => [] } = {}) {
  const session = {};
  before(async () => {
    session.server = await startServer({ tls });
    session.browser = await launchBrowser(browserArgs());
    session.page = await openPage(session.browser, `${session.server.page}?server=${session.server.api}`);
  });
  after(async () => {
    session.page?.checkErrors();
    await session.browser?.close();
    await session.server?.stop();
  });
  return session;
}
