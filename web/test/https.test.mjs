// The sample page once more, with the API over HTTPS: the server presents a
// certificate of the test CA, which this browser alone is told to trust
// (--ignore-certificate-errors-spki-list with the CA's key).
import { test } from "node:test";
import { pageSession, spkiHash, testCa } from "./harness.mjs";

const session = pageSession({
  tls: true,
  browserArgs: () => [`--ignore-certificate-errors-spki-list=${spkiHash(testCa("ca.pem"))}`],
});

test("over HTTPS the page logs on, signs its calls and reads the answers", async () => {
  const { page } = session;
  await page.fill("#password", "qwertyz");
  await page.click("#logon");
  await page.waitForSelector("text=Logged on as REVeduro");
  await page.click("#help");
  await page.waitForFunction(() => document.querySelector("#out").textContent === "hello");
  await page.fill("#userid", "u1");
  await page.fill("#name", "Ann");
  await page.click("#save");
  await page.waitForSelector("text=Saved u1");
  await page.click("#list");
  await page.waitForSelector("text=1 people");
});
