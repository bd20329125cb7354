// The sealing helper that VarnholtClient.submitPass takes: libsodium's sealed
// box (libsodium-wrappers from npm, pinned in package-lock.json and served
// from this folder). Loaded on first use; the library is about 2 MB.
//
//   const seal = await loadSeal();
//   seal(text, publicKeyHex)   the box sealing the UTF-8 of text, as hex
//
// A page needs an import map that names "libsodium" (see index.html).
export async function loadSeal() {
  const { default: sodium } = await import(
    "./node_modules/libsodium-wrappers/dist/modules-esm/libsodium-wrappers.mjs");
  await sodium.ready;
  return (text, publicKeyHex) =>
    sodium.to_hex(sodium.crypto_box_seal(sodium.from_string(text), sodium.from_hex(publicKeyHex)));
}
