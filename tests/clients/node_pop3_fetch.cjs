// Fetches every message of a POP3 mailbox with node-pop3 (found through
// NODE_PATH) into numbered files (001, 002, ...) of a directory, and deletes
// each one after it with "delete"; prints "number size uid" per message as
// LIST and UIDL gave them. With CA_FILE it speaks POP3S and verifies the
// server's chain against that file (and nothing else) and its name against HOST.
// Usage: node node_pop3_fetch.cjs HOST PORT USER PASSWORD DIR keep|delete TIMEOUT_MS [CA_FILE]
"use strict";
const fs = require("fs");
const path = require("path");
const Pop3Command = require("node-pop3");

// RETR() turns the message into a UTF-8 string, which replaces bytes that are
// not UTF-8; the raw command gives the same stream as bytes.
function retrieveBytes(pop3, number) {
  return pop3.command("RETR", number).then(([, stream]) => new Promise((resolve, reject) => {
    const chunks = [];
    stream.on("data", (chunk) => chunks.push(chunk));
    stream.on("error", reject);
    stream.on("end", () => resolve(Buffer.concat(chunks)));
  }));
}

async function main() {
  const [host, port, user, password, dir, mode, timeout, caFile] = process.argv.slice(2);
  // No SNI for an IP address (an empty servername): the name checked is then HOST.
  const tls = caFile
    ? {tls: true, tlsOptions: {ca: fs.readFileSync(caFile), rejectUnauthorized: true, servername: ""}}
    : {};
  const pop3 = new Pop3Command({host, port: Number(port), user, password, timeout: Number(timeout), ...tls});
  const sizes = await pop3.LIST();
  const uids = new Map((await pop3.UIDL()).map(([number, uid]) => [number, uid]));
  for (const [number, size] of sizes) {
    const message = await retrieveBytes(pop3, number);
    fs.writeFileSync(path.join(dir, number.padStart(3, "0")), message);
    console.log(`${number} ${size} ${uids.get(number)}`);
    if (mode === "delete") await pop3.DELE(number);
  }
  await pop3.QUIT();
}

main().catch((err) => {
  console.error(`node-pop3: ${err.message} (${err.eventName || "no event"})`);
  process.exit(1);
});
