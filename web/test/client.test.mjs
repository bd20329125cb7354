// The page's client module and sealing helper against the worked values of
// the protocol, in Node (no browser, no server).
import { test } from "node:test";
import assert from "node:assert/strict";
import sodium from "libsodium-wrappers";
import { VarnholtClient, crc32, sha256hex, sha256Plain } from "../varnholt.js";
import { loadSeal } from "../seal.js";

const passwordHash = "07303a9b88342edfe3f2f65252357e20c0e067c840b681048a823b0a3e36f52f";
const hex = (bytes) => Buffer.from(bytes).toString("hex");

test("password form and logon digest, with WebCrypto and without", async () => {
  const digestInput = "root" + "0123456789ABCDEF".repeat(4) + "fedcba9876543210".repeat(4) +
    "REVeduro" + passwordHash;
  const want = "965910bc2e1c48afa9725ec3bccd14a695f8a01ac2bb311e32068c42be3ef96c";
  assert.equal(await sha256hex("salt" + "qwertyz"), passwordHash);
  assert.equal(await sha256hex(digestInput), want);
  assert.equal(hex(sha256Plain(new TextEncoder().encode("salt" + "qwertyz"))), passwordHash);
  assert.equal(hex(sha256Plain(new TextEncoder().encode(digestInput))), want);
});

test("signing key and URL signature", () => {
  const keyText = "1234567+" + "A1".repeat(32);
  const c = new VarnholtClient("http://h:1");
  c.session = { result: keyText, logonname: "REVeduro" };
  c.sessionId = 1234567;
  c.signingKey = crc32(passwordHash, crc32(keyText));
  assert.equal(c.signingKey, 0x43ee2e6e);
  c.timestamp = 1000;
  assert.equal(c.sign("root/Calculator.ListPeople?clue=abc"),
    "http://h:1/root/Calculator.ListPeople?clue=abc&session_signature=0012d687000003e8b35d99ce");
  assert.equal(c.timestamp, 1001, "each signature takes the next timestamp");
});

test("the sealing library opens the worked box, and seal() makes boxes it opens", async () => {
  await sodium.ready;
  const pk = sodium.from_hex("4701d08488451f545a409fb58ae3e58581ca40ac3f7f114698cd71deac73ca01");
  const sk = sodium.from_hex("3d94eea49c580aef816935762be049559d6d1440dede12e6a125f1841fff8e6f");
  const box = sodium.from_hex("4878fdb370cc447ca80cc23339443d581daa07ae2593a2d04cdcbd35878e620210b94faf80189cd8f09f10a26403faccc70180");
  assert.equal(sodium.to_string(sodium.crypto_box_seal_open(box, pk, sk)), "abc");
  const seal = await loadSeal();
  const sealed = seal("Zoë", sodium.to_hex(pk));
  assert.match(sealed, /^[0-9a-f]+$/);
  assert.equal(sealed.length, 2 * (4 + 48));
  assert.equal(sodium.to_string(sodium.crypto_box_seal_open(sodium.from_hex(sealed), pk, sk)), "Zoë");
});

test("an error answer is shown by its text: a method's failure by its message", async () => {
  const answers = [
    [500, '{\n"errorCode":500,\n"error":\n{"EDirectoryError":{"ClassName":"EDirectoryError",' +
      '"Address":"Calculator.SearchPeople","Message":"No staff directory is configured ([directory] url)"}}\n}',
    "Error 500: No staff directory is configured ([directory] url)"],
    [403, '{"errorCode":403,"errorText":"Authentication Failed"}', "Error 403: Authentication Failed"],
    [502, "Bad Gateway", "Error 502: Bad Gateway"],
  ];
  const c = new VarnholtClient("http://h:1");
  c.session = { result: "1+x", logonname: "REVeduro" };
  c.sessionId = 1;
  c.signingKey = 0;
  const real = globalThis.fetch;
  try {
    for (const [status, body, message] of answers) {
      globalThis.fetch = async () => new Response(body, { status });
      await assert.rejects(c.call("Calculator", "SearchPeople", ["", ""]), { name: "VarnholtError", message });
    }
  } finally {
    globalThis.fetch = real;
  }
});

test("the device token: asked for, kept per server and account, shown at the next logon", async () => {
  const kept = new Map();
  const store = { getItem: (k) => kept.get(k) ?? null, setItem: (k, v) => kept.set(k, v) };
  const refusing = { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("full"); } };
  const sent = [];
  const real = globalThis.fetch;
  let issued = 0;
  globalThis.fetch = async (url) => {
    sent.push(url);
    const u = new URL(url);
    if (!u.searchParams.has("Password")) return new Response('{"result":"' + "0".repeat(64) + '"}');
    const answer = { result: "7+" + "A".repeat(64), logonname: u.searchParams.get("UserName") };
    if (u.searchParams.has("DeviceToken")) {
      answer.devicetoken = u.searchParams.get("DeviceToken") || `token${++issued}`;
      // A server that answers what no token can be: text on end, which
      // would use up the origin's storage, every other server's tokens too.
      if (u.host === "huge:1") answer.devicetoken = "a".repeat(1 << 16);
    }
    return new Response(JSON.stringify(answer));
  };
  const logon = async (base, user, options) => {
    sent.length = 0;
    const answer = await new VarnholtClient(base, options).logon(user, "pw");
    return { answer, device: new URL(sent[1]).searchParams.get("DeviceToken") };
  };
  try {
    const cases = [
      // [server, user, store, token sent (null: no parameter), what]
      ["http://a:1/", "User", store, "", "the first logon asks"],
      ["http://a:1", "user", store, "token1", "the next shows it, the name in any case"],
      ["http://b:1/", "User", store, "", "another server has its own"],
      ["http://a:1/", "Admin", store, "", "another account has its own"],
      // The server folds ASCII letters only: these are two accounts.
      ["http://a:1/", "Émile", store, "", "a name with a letter beyond ASCII"],
      ["http://a:1/", "émile", store, "", "and one that differs from it there has its own"],
      ["http://a:1/", "ÉMILE", store, "token4", "the first again, its ASCII letters in any case"],
      ["http://huge:1/", "User", store, "", "what no token can be is not kept"],
      ["http://huge:1/", "User", store, "", "so it is not shown"],
      ["http://a:1/", "User", null, null, "no store: the logon it always was"],
      ["http://a:1/", "User", refusing, "", "a store that refuses costs the token, not the logon"],
    ];
    for (const [base, user, deviceTokens, want, what] of cases) {
      const { answer, device } = await logon(base, user, { deviceTokens });
      assert.equal(device, want, what);
      assert.equal(answer.devicetoken, undefined, `${what}: the token is not in the answer the page shows`);
    }
    assert.equal(kept.size, 5);
  } finally {
    globalThis.fetch = real;
  }
});
