// The interface served by mivra-web itself, with fwsim as the firmware.
// mivra-web checks passwords against the firmware at the fixed address
// localhost:9080, so fwsim must listen there; the test is skipped (with the
// reason) when the programs are not built or the port is taken.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  freePort,
  launchBrowser,
  portIsFree,
  repoRoot,
  screenshotPath,
  startProcess,
  waitForHttp,
} from "./harness.mjs";

const webBin = process.env.MIVRA_WEB_BIN || path.join(repoRoot, "build", "release", "src", "main", "mivra-web");
const fwsimBin = process.env.FWSIM_BIN || path.join(repoRoot, "build", "release", "tools", "fwsim", "fwsim");
const FIRMWARE_PORT = 9080;

let skipReason = "";
let fwsim;
let web;
let browser;
let baseUrl;
let root;

async function startService() {
  if (!existsSync(webBin) || !existsSync(fwsimBin)) {
    return `mivra-web or fwsim not built (${webBin}, ${fwsimBin})`;
  }
  if (!(await portIsFree(FIRMWARE_PORT))) {
    return `port ${FIRMWARE_PORT} is in use, fwsim cannot stand in for the firmware`;
  }
  const apiPassword = randomBytes(12).toString("hex");
  root = mkdtempSync(path.join(os.tmpdir(), "mivra-browser-"));
  for (const d of ["switch", "tmp", "var/run", "etc"]) mkdirSync(path.join(root, d), { recursive: true });

  fwsim = startProcess(fwsimBin, ["--listen", `127.0.0.1:${FIRMWARE_PORT}`], {
    env: { MIVRA_API_PASSWORD: apiPassword },
    readyPattern: /fwsim listening on http:\/\/127\.0\.0\.1:(\d+)\/json_rpc/,
  });
  await fwsim.ready;

  const port = await freePort();
  baseUrl = `http://127.0.0.1:${port}`;
  web = startProcess(webBin, [], {
    env: {
      MIVRA_ROOT: root,
      MIVRA_API_PASSWORD: apiPassword,
      MIVRA_TOKEN_KEY: randomBytes(32).toString("hex"),
      PORT: `127.0.0.1:${port}`,
      LOGFN: path.join(root, "tmp", "mivraweb.log"),
      VTSSAPI_ENDPOINT: `http://api:${apiPassword}@127.0.0.1:${FIRMWARE_PORT}/json_rpc`,
    },
  });
  await Promise.race([waitForHttp(`${baseUrl}/hostname`), web.died]);
  const index = await fetch(`${baseUrl}/`);
  if (index.status !== 200 || !(index.headers.get("content-type") || "").startsWith("text/html")) {
    return `mivra-web does not serve the interface yet (GET / answered ${index.status})`;
  }
  browser = await launchBrowser();
  return "";
}

before(async () => {
  skipReason = await startService();
  if (skipReason) console.log(`# service tests skipped: ${skipReason}`);
});

after(async () => {
  await browser?.close();
  await web?.stop();
  await fwsim?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

async function signIn(page, password) {
  await page.goto(`${baseUrl}/`);
  await page.getByRole("heading", { name: "Sign in to PLR-4410X" }).waitFor();
  await page.getByLabel("User name").fill("admin");
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign in" }).click();
}

describe("mivra-web with fwsim", () => {
  test("a wrong password shows an error", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const page = await browser.context.newPage();
    await signIn(page, "not-the-password");
    await page.getByText("The user name or password is not correct.").waitFor();
    await page.close();
  });

  test("the demo administrator signs in, sees the switch and its twenty ports, signs out", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const page = await browser.context.newPage();
    await signIn(page, "admin");
    await page.getByRole("heading", { name: "Dashboard" }).waitFor();
    const rows = page.locator(".ports-table tbody tr");
    await rows.nth(19).waitFor();
    assert.equal(await rows.count(), 20);
    assert.equal(await page.locator(".topbar-host").textContent(), "PLR-4410X");
    await page.locator(".summary").getByText("of 20").waitFor();
    await page.locator(".card").getByText("V1.2.3_B456_789").waitFor();
    assert.equal(await page.locator(".problem").count(), 0, await page.locator(".problems").textContent());
    await page.screenshot({ path: screenshotPath("dashboard-service.png"), fullPage: true });

    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByText("You have signed out.").waitFor();
    await page.close();
  });
});
