// End to end: the sample page, served by the server's page listener on
// another origin than the API, driven in headless Chromium against a real
// server in console mode and the test slapd (scripts/test-peers.sh).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pageSession, token, sha256hex, top, webDir } from "./harness.mjs";
import { VarnholtClient } from "../varnholt.js";

const screenshot = process.env.VARNHOLT_SCREENSHOT ?? join(top, "build", "web-page.png");

const session = pageSession();
const api = () => session.server.api;
const out = () => session.page.textContent("#out");
const outBecomes = (predicate) =>
  session.page.waitForFunction(predicate, undefined, { timeout: 10000 });

test("console mode names the page with its API, and the demo account", () => {
  const { server } = session;
  assert.ok(server.console.includes(`Page: ${server.page}?server=${server.api}`), server.console);
  assert.match(server.console, /Demo account: REVeduro/);
});

test("the demo account logs on, and the page signs its calls and shows the answers", async () => {
  const { page } = session;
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
  const { page } = session;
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

test("log out says so; a later sign-in typed in another letter case logs on the same account", async () => {
  const { page } = session;
  await page.click("#logout");
  await outBecomes(() => document.querySelector("#out").textContent === "Logged out");
  assert.equal(await page.textContent("#status"), "Not logged on");
  assert.equal(await page.$("#out.error"), null, "no error shown");
  assert.equal(await page.inputValue("#password"), "", "the password is not left in the form");

  await page.fill("#user", "REVeduro");
  await page.fill("#password", "qwertyz");
  await page.click("#logon");
  await page.waitForSelector("text=Logged on as REVeduro");
  await page.fill("#domainuser", "Carol");
  await page.fill("#domainpassword", "carol-pw");
  await page.click("#signin");
  await page.waitForSelector("text=Logged on as carol");
  await page.click("#help");
  await outBecomes(() => document.querySelector("#out").textContent === "hello");
});

test("ten wrong guesses at carol from her own address: her page, holding its device token, logs on at once", async () => {
  const { page } = session;
  const kept = await page.evaluate(() => Object.keys(localStorage));
  assert.ok(kept.some((k) => k.endsWith(" carol")), `the page keeps carol's token: ${kept}`);
  // The guesser shares the page's address (both are 127.0.0.1) and has no token.
  const guesser = () => new VarnholtClient(api(), { deviceTokens: null });
  for (let i = 0; i < 10; i++) {
    await assert.rejects(guesser().logon("carol", `guess${i}`), { status: 403 });
  }
  await assert.rejects(guesser().logon("carol", "carol-pw"), { status: 429 }, "the address's way in is shut");

  await page.fill("#user", "carol");
  await page.fill("#password", "carol-pw");
  await page.click("#logon");
  await page.waitForSelector("text=Logged on as carol");
  assert.ok(!(await out()).includes("devicetoken"), "the page does not show the token");
  await page.click("#help");
  await outBecomes(() => document.querySelector("#out").textContent === "hello");
});

test("WhoAmI: no cookie crosses origins; the signed link on the server's origin carries it", async () => {
  const { page } = session;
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
      const sum = sha256hex(readFileSync(join(webDir, name)));
      assert.ok(recorded.includes(`${sum}  ${name}`),
        `web/${name} changed since docs/web-page.png was taken: run make screenshot and commit both files`);
    }
  }

  const href = await page.getAttribute("#whoami-link", "href");
  assert.ok(href.startsWith(`${api()}root/NetAuth.WhoAmI?session_signature=`), href);
  const [response] = await Promise.all([page.waitForResponse(href), page.click("#whoami-link")]);
  assert.equal(page.url(), href, "a top-level navigation");
  const answer = JSON.parse(await response.text());
  const hash = sha256hex(cookie);
  assert.deepEqual(answer, { result: [JSON.stringify({ rows: [{ ID: 0, userid: "dora", password: hash }] })] });
});
