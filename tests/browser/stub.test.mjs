// The interface against the stand-in server (stub-server.mjs): sign-in,
// dashboard, errors, session handling, navigation and the user guide.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, launchForContexts, screenshotPath } from "./harness.mjs";
import { startStub } from "./stub-server.mjs";

let stub;
let browser;

before(async () => {
  stub = await startStub();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stub?.close();
});

async function signIn(page, user = "admin", password = "admin") {
  await page.goto(stub.url + "/");
  await page.getByLabel("User name").fill(user);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign in" }).click();
}

async function freshPage() {
  await browser.context.clearCookies();
  return browser.context.newPage();
}

describe("sign-in and dashboard", () => {
  test("wrong password is refused with a message, the form stays", async () => {
    const page = await freshPage();
    await page.goto(stub.url + "/");
    await page.getByRole("heading", { name: "Sign in to PLR-4410X" }).waitFor();
    assert.equal(await page.title(), "PLR-4410X – mivra");
    await signIn(page, "admin", "wrong");
    await page.getByText("The user name or password is not correct.").waitFor();
    assert.equal(await page.getByLabel("Password", { exact: true }).getAttribute("aria-invalid"), "true");
    await page.close();
  });

  test("admin signs in, sees host, twenty ports and live state, then signs out", async () => {
    const page = await freshPage();
    await signIn(page);
    await page.getByRole("heading", { name: "Dashboard" }).waitFor();
    const rows = page.locator(".ports-table tbody tr");
    await rows.nth(19).waitFor();
    assert.equal(await rows.count(), 20);
    assert.equal(await page.locator(".port-group .port").count(), 20);
    assert.equal(await page.locator(".topbar-host").textContent(), "PLR-4410X");
    await page.locator(".summary").getByText("8 of 20").waitFor();
    await page.locator(".summary").getByText("12.4 W").waitFor();
    // Port 1: link, 2.5 Gbit/s, powering; its description shown as text.
    const first = rows.nth(0);
    assert.match(await first.textContent(), /2\.5G 1\/1.*Up.*2\.5 Gbit\/s.*Powering.*6\.2 W.*Camera <lobby>/);
    assert.match(await rows.nth(7).textContent(), /Disabled/);
    assert.match(await rows.nth(16).textContent(), /10G 1\/1.*Up.*10 Gbit\/s.*Not PoE/);
    // Calls carry the tab's token, never the password.
    const auth = stub.calls.map((c) => c.authorization);
    assert.ok(auth.length > 0 && auth.every((a) => /^Bearer [0-9a-f]{32}$/.test(a)), auth.join());
    await page.screenshot({ path: screenshotPath("dashboard-stub.png"), fullPage: true });

    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByText("You have signed out.").waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem("mivra.token")), null);
    await page.reload();
    await page.getByRole("button", { name: "Sign in" }).waitFor();
    await page.close();
  });

  test("a new tab with the session cookie but no token of its own signs in again", async () => {
    const page = await freshPage();
    await signIn(page);
    await page.getByRole("heading", { name: "Dashboard" }).waitFor();
    const other = await browser.context.newPage();
    await other.goto(stub.url + "/");
    await other.getByRole("button", { name: "Sign in" }).waitFor();
    // The first tab keeps its session across a reload.
    await page.reload();
    await page.getByRole("heading", { name: "Dashboard" }).waitFor();
    await other.close();
    await page.close();
  });

  test("a session the switch no longer accepts leads back to sign-in", async () => {
    const page = await freshPage();
    await signIn(page);
    await page.locator(".ports-table tbody tr").nth(19).waitFor();
    stub.endSessions();
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.getByText("Your session has ended. Please sign in again.").waitFor();
    await page.close();
  });
});

describe("errors", () => {
  test("a failing call shows a banner naming the method and the error, gone after success", async () => {
    const page = await freshPage();
    await signIn(page);
    await page.locator(".ports-table tbody tr").nth(19).waitFor();
    stub.fail("poe.status.interface.get", 200, {
      id: 1,
      error: { code: -32000, message: "PoE controller not ready" },
      result: null,
    });
    stub.fail("port.status.get", 400, {});
    await page.getByRole("button", { name: "Refresh" }).click();
    const problems = page.getByRole("region", { name: "Problems" });
    await problems.locator(".problem", { hasText: "PoE controller not ready (code -32000)" }).waitFor();
    const lines = await problems.locator(".problem").allTextContents();
    assert.equal(lines.length, 2, lines.join("\n"));
    assert.ok(lines.some((l) => l.includes("poe.status.interface.get failed: PoE controller not ready")), lines.join("\n"));
    assert.ok(lines.some((l) => l.includes("port.status.get failed: HTTP 400")), lines.join("\n"));
    await page.screenshot({ path: screenshotPath("dashboard-errors-stub.png") });

    stub.heal("poe.status.interface.get");
    stub.heal("port.status.get");
    await page.getByRole("button", { name: "Refresh" }).click();
    await problems.waitFor({ state: "hidden" });
    await page.close();
  });

  test("an unreachable host name leaves the sign-in page usable and says why", async () => {
    const page = await freshPage();
    await page.route("**/hostname", (route) => route.fulfill({ status: 400, contentType: "application/json", body: "{}" }));
    await page.goto(stub.url + "/");
    await page.getByRole("heading", { name: "Sign in to the switch" }).waitFor();
    await page.locator(".problem", { hasText: "GET /hostname failed: HTTP 400" }).waitFor();
    await page.close();
  });
});

describe("navigation and accessibility", () => {
  test("pages are reachable by link and keyboard, the current one is marked", async () => {
    const page = await freshPage();
    await signIn(page);
    await page.getByRole("heading", { name: "Dashboard" }).waitFor();
    await page.getByRole("link", { name: "VLAN" }).click();
    await page.getByRole("heading", { name: "VLAN", level: 1 }).waitFor();
    assert.equal(await page.getByRole("link", { name: "VLAN" }).getAttribute("aria-current"), "page");
    assert.ok(page.url().endsWith("#/vlan"));
    // The first Tab on a freshly loaded page reaches the skip link.
    await page.goto(stub.url + "/#/dashboard");
    await page.reload();
    await page.getByRole("heading", { name: "Dashboard" }).waitFor();
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Skip to content");
    await page.close();
  });

  test("on a narrow screen the menu opens and closes with Escape", async () => {
    const page = await freshPage();
    await page.setViewportSize({ width: 390, height: 800 });
    await signIn(page);
    await page.getByRole("heading", { name: "Dashboard" }).waitFor();
    const menu = page.getByRole("button", { name: "Menu" });
    const ports = page.getByRole("link", { name: "Ports", exact: true });
    assert.equal(await ports.isVisible(), false);
    await menu.click();
    await ports.waitFor({ state: "visible" });
    await ports.focus();
    await page.keyboard.press("Escape");
    await ports.waitFor({ state: "hidden" });
    assert.equal(await menu.getAttribute("aria-expanded"), "false");
    await page.screenshot({ path: screenshotPath("dashboard-narrow-stub.png"), fullPage: true });
    await page.close();
  });
});

describe("user guide", () => {
  const cases = [
    { locale: "zh-TW", folder: "TCH", heading: "快速入門" },
    { locale: "zh-HK", folder: "TCH", heading: "快速入門" },
    { locale: "zh-CN", folder: "ENG", heading: "Getting started" },
    { locale: "en-US", folder: "ENG", heading: "Getting started" },
    { locale: "de-DE", folder: "ENG", heading: "Getting started" },
  ];
  let guideBrowser;
  before(async () => {
    guideBrowser = await launchForContexts();
  });
  after(async () => {
    await guideBrowser?.close();
  });
  for (const c of cases) {
    test(`${c.locale} gets ${c.folder}`, async () => {
      const context = await guideBrowser.newContext({ locale: c.locale });
      try {
        const page = await context.newPage();
        await page.goto(stub.url + "/static/help/help.html");
        const frame = page.frameLocator("#guide");
        await frame.getByRole("heading", { name: c.heading, level: 1 }).waitFor();
        assert.equal(await page.locator("#guide").getAttribute("src"), `${c.folder}/index.html`);
      } finally {
        await context.close();
      }
    });
  }
});
