// End to end: the sample page, served from another origin, logs on to a real
// server in console mode and calls its services in headless Chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, dirname, extname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const webDir = dirname(dirname(fileURLToPath(import.meta.url)));
const top = dirname(webDir);
const exe = process.env.VARNHOLT_EXE ?? join(top, "build", "varnholtsample");
const screenshot = process.env.VARNHOLT_SCREENSHOT ?? join(top, "build", "web-page.png");

function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

let home, server, pages, browser, apiPort, pagePort;

before(async () => {
  home = mkdtempSync(join(tmpdir(), "vhweb-"));
  apiPort = await freePort();
  writeFileSync(join(home, "varnholtsample.ini"),
    "[server]\ndomain=example.org\n[settings]\nInitialPassword=qwertyz\n" +
    `port=${apiPort}\n[directory]\nurl=sqlite:directory.db3\n`);
  const sql = execFileSync("bash", [join(top, "scripts", "directory-sample.sh"), "both"]);
  execFileSync("sqlite3", [join(home, "directory.db3")], { input: sql });
  server = spawn(exe, ["-c"], { env: { ...process.env, VARNHOLTSAMPLE_HOME: home } });
  let out = "";
  await new Promise((resolve, reject) => {
    server.stdout.on("data", (d) => { out += d; if (out.includes("Press [Enter]")) resolve(); });
    server.on("exit", () => reject(new Error("server ended: " + out)));
  });

  const types = { ".html": "text/html", ".js": "text/javascript" };
  pages = createServer((req, res) => {
    const name = new URL(req.url, "http://x").pathname.replace(/^\/+/, "") || "index.html";
    if (!["index.html", "varnholt.js"].includes(name)) { res.writeHead(404).end(); return; }
    res.writeHead(200, { "Content-Type": types[extname(name)] });
    res.end(readFileSync(join(webDir, name)));
  });
  pagePort = await new Promise((resolve) => pages.listen(0, "127.0.0.1", () => resolve(pages.address().port)));

  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await browser?.close();
  pages?.close();
  if (server && server.exitCode === null) {
    server.stdin.write("\n");
    await new Promise((resolve) => server.on("exit", resolve));
  }
  rmSync(home, { recursive: true, force: true });
});

test("a page of another origin logs on, signs its calls and reads the answers", async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${pagePort}/index.html?server=http://127.0.0.1:${apiPort}/`);

  await page.fill("#password", "wrong");
  await page.click("#logon");
  await page.waitForFunction(() => document.querySelector("#out").textContent.startsWith("Error"));
  assert.match(await page.textContent("#out"), /Authentication Failed: Invalid password \(3\)/);

  await page.fill("#password", "qwertyz");
  await page.click("#logon");
  await page.waitForSelector("text=Logged on as REVeduro");

  await page.click("#help");
  await page.waitForFunction(() => document.querySelector("#out").textContent === "hello");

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
  await page.waitForFunction(() => /^[0-9a-f]{64}$/.test(document.querySelector("#out").textContent));
  await page.click("#whoami");
  await page.waitForFunction(() => document.querySelector("#out").textContent.includes("failed JWT "));

  await page.screenshot({ path: screenshot, fullPage: true });
  await page.click("#logout");
  await page.waitForSelector("text=Not logged on");
  await page.click("#help");
  await page.waitForFunction(() => document.querySelector("#out").textContent.startsWith("Error: 403"));
  assert.deepEqual(errors, []);
});
