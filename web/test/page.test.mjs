// End to end: the sample page, served by the server's page listener on
// another origin than the API, driven in headless Chromium against a real
// server in console mode and the test slapd (scripts/test-peers.sh).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createHash, createHmac } from "node:crypto";
import { mkdtempSync, writeFileSync, readFileSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const webDir = dirname(dirname(fileURLToPath(import.meta.url)));
const top = dirname(webDir);
const exe = process.env.VARNHOLT_EXE ?? join(top, "build", "varnholtsample");
const screenshot = process.env.VARNHOLT_SCREENSHOT ?? join(top, "build", "web-page.png");
const peersDir = process.env.PEERS_DIR ?? join(top, "build", "peers");
const tokenSecret = "kkkkkkkkkkkkkkkkkkkk-secret-zzzzzzzzzzzzzzzzzzzzz";

function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function ldapPort() {
  const file = join(peersDir, "ports");
  if (!existsSync(file)) throw new Error(`no test peers in ${peersDir}: run scripts/test-peers.sh start`);
  return /LDAP_PORT=(\d+)/.exec(readFileSync(file, "utf8"))[1];
}

const b64url = (s) => Buffer.from(s).toString("base64url");
function token(issuer) {
  const now = Math.floor(Date.now() / 1000);
  const head = b64url('{"alg":"HS256","typ":"JWT"}') + "." +
    b64url(JSON.stringify({ iss: issuer, iat: now, exp: now + 3600 }));
  return head + "." + createHmac("sha256", tokenSecret).update(head).digest("base64url");
}

let home, server, browser, page, apiPort, pagePort;
const pageErrors = [];
const api = () => `http://127.0.0.1:${apiPort}/`;
const out = () => page.textContent("#out");
const outBecomes = (predicate) =>
  page.waitForFunction(predicate, undefined, { timeout: 10000 });

before(async () => {
  home = mkdtempSync(join(tmpdir(), "vhweb-"));
  apiPort = await freePort();
  pagePort = await freePort();
  writeFileSync(join(home, "varnholtsample.ini"),
    "[server]\ndomain=example.org\n" +
    `[settings]\nInitialPassword=qwertyz\nTokenSecret=${tokenSecret}\nport=${apiPort}\n` +
    `[web]\nport=${pagePort}\nroot=${webDir}\n` +
    `[ldap]\nuri=ldap://127.0.0.1:${ldapPort()}\nbind=uid={user},ou=people,dc=example,dc=org\ntimeout=2\n` +
    "[directory]\nurl=sqlite:directory.db3\n");
  const sql = execFileSync("bash", [join(top, "scripts", "directory-sample.sh"), "both"]);
  execFileSync("sqlite3", [join(home, "directory.db3")], { input: sql });
  server = spawn(exe, ["-c"], { env: { ...process.env, VARNHOLTSAMPLE_HOME: home } });
  let console = "";
  await new Promise((resolve, reject) => {
    server.stdout.on("data", (d) => { console += d; if (console.includes("Press [Enter]")) resolve(); });
    server.on("exit", () => reject(new Error("server ended: " + console)));
  });
  // Console mode names the page with its API, and the demo account.
  assert.match(console, new RegExp(`Page: http://127\\.0\\.0\\.1:${pagePort}/\\?server=http://127\\.0\\.0\\.1:${apiPort}/`));
  assert.match(console, /Demo account: REVeduro/);

  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  page = await browser.newPage();
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(`http://127.0.0.1:${pagePort}/?server=${api()}`);
});

after(async () => {
  assert.deepEqual(pageErrors, [], "the page raised no error");
  await browser?.close();
  if (server && server.exitCode === null) {
    server.stdin.write("\n");
    await new Promise((resolve) => server.on("exit", resolve));
  }
  rmSync(home, { recursive: true, force: true });
});

test("the demo account logs on, and the page signs its calls and shows the answers", async () => {
  await page.click("#help");
  await outBecomes(() => document.querySelector("#out").textContent.startsWith("Error: Not logged on"));

  await page.fill("#password", "wrong");
  await page.click("#logon");
  await outBecomes(() => document.querySelector("#out.error")?.textContent.startsWith("Error 403"));
  assert.match(await out(), /^Error 403: Authentication Failed: Invalid password \(3\)$/);

  await page.fill("#password", "qwertyz");
  await page.click("#logon");
  await page.waitForSelector("text=Logged on as REVeduro");

  await page.click("#help");
  await outBecomes(() => document.querySelector("#out").textContent === "hello");

  await page.fill("#userid", "u1");
  await page.fill("#name", "Zoë \"Q\" Smith");
  await page.fill("#country", "NZ");
  await page.fill("#address", "1 Main St");
  await page.click("#save");
  await page.waitForSelector("text=Saved u1");
  await page.click("#list");
  await page.waitForSelector("text=1 people");
  assert.equal(await page.textContent("#people tr:nth-child(2) td:nth-child(3)"), "Zoë \"Q\" Smith");

  await page.fill("#faculty", "Science");
  await page.click("#search");
  await page.waitForSelector("text=1 found");
  assert.equal(await page.textContent("#staff tr:nth-child(2) td:nth-child(1)"), "Bob Smithers");

  await page.click("#publickey");
  await outBecomes(() => /^[0-9a-f]{64}$/.test(document.querySelector("#out").textContent));
});

test("a refused domain sign-in says so, and a good one earns and uses an own account", async () => {
  await page.fill("#domainuser", "carol");
  await page.fill("#domainpassword", "not-carols");
  await page.click("#signin");
  await outBecomes(() => document.querySelector("#out.error")?.textContent.startsWith("Error: Sign-in refused"));
  await page.waitForSelector("text=Logged on as REVeduro");

  await page.fill("#domainpassword", "carol-pw");
  await page.click("#signin");
  await page.waitForSelector("text=Logged on as carol");
  assert.equal(await out(), "Signed in with the domain: you are now logged on as carol, your own account.");
  assert.equal(await page.inputValue("#domainpassword"), "", "the password is not left in the form");
  await page.click("#help");
  await outBecomes(() => document.querySelector("#out").textContent === "hello");
});

test("WhoAmI: no cookie crosses origins; the signed link on the server's origin carries it", async () => {
  const cookie = token("dora");
  await page.context().addCookies([{ name: "davudev", value: cookie, domain: "127.0.0.1", path: "/" }]);
  await page.click("#whoami");
  await outBecomes(() => document.querySelector("#out").textContent.includes("failed JWT "));
  assert.ok(await page.isVisible("#whoami-note"));
  await page.screenshot({ path: screenshot, fullPage: true });

  // The README shows a copy of this picture: it must show the page as it is now.
  if (!process.env.VARNHOLT_SCREENSHOT_REFRESH) {
    const recorded = readFileSync(join(top, "docs", "web-page.sha256"), "utf8");
    for (const name of ["index.html", "varnholt.js", "seal.js"]) {
      const sum = createHash("sha256").update(readFileSync(join(webDir, name))).digest("hex");
      assert.ok(recorded.includes(`${sum}  ${name}`),
        `web/${name} changed since docs/web-page.png was taken: run make screenshot and commit both files`);
    }
  }

  const href = await page.getAttribute("#whoami-link", "href");
  assert.ok(href.startsWith(`${api()}root/NetAuth.WhoAmI?session_signature=`), href);
  const [response] = await Promise.all([page.waitForResponse(href), page.click("#whoami-link")]);
  assert.equal(page.url(), href, "a top-level navigation");
  const answer = JSON.parse(await response.text());
  const hash = createHash("sha256").update(cookie).digest("hex");
  assert.deepEqual(answer, { result: [JSON.stringify({ rows: [{ ID: 0, userid: "dora", password: hash }] })] });
});
