// Shared pieces of the browser tests: Debian's chromium driven by
// playwright-core, the artifacts folder, free loopback ports, and child
// processes that are stopped by their own PID.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "..", "..");
export const webuiDir = path.join(repoRoot, "webui");
export const artifactsDir = process.env.MIVRA_TEST_ARTIFACTS || path.join(repoRoot, "test-artifacts", "browser");

const CHROMIUM = process.env.CHROMIUM_BIN || "/usr/bin/chromium";
const ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Starts a headless chromium with a profile of its own; close() removes it. */
export async function launchBrowser({ locale = "en-US" } = {}) {
  const profile = mkdtempSync(path.join(os.tmpdir(), "mivra-chromium-"));
  // launchPersistentContext is the way to hand chromium its own
  // --user-data-dir; new pages share this one context.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: { width: 1280, height: 900 },
    locale,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * A chromium for many short-lived contexts (each with a locale of its own);
 * playwright gives the browser a fresh temporary profile.
 */
export function launchForContexts() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
}

export function screenshotPath(name) {
  mkdirSync(artifactsDir, { recursive: true });
  return path.join(artifactsDir, name);
}

/** A TCP port on 127.0.0.1 that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function portIsFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
  });
}

/**
 * Starts a program; stop() ends it by its PID (SIGTERM, then SIGKILL).
 * `ready` resolves with the first stdout line matching readyPattern.
 */
export function startProcess(bin, args, { env = {}, readyPattern = null, name = path.basename(bin) } = {}) {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const ready = new Promise((resolve, reject) => {
    const onData = (chunk) => {
      output += chunk;
      if (readyPattern) {
        const m = output.match(readyPattern);
        if (m) resolve(m);
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", (chunk) => {
      output += chunk;
    });
    child.once("exit", (code, signal) => reject(new Error(`${name} ended (${code ?? signal}):\n${output}`)));
    child.once("error", reject);
    if (!readyPattern) resolve(null);
  });
  ready.catch(() => {});
  // Rejects if the program ends before stop() is called.
  let stopping = false;
  const died = new Promise((_, reject) => {
    child.once("exit", (code, signal) => {
      if (!stopping) reject(new Error(`${name} ended (${code ?? signal}):\n${output}`));
    });
  });
  died.catch(() => {});
  return {
    child,
    ready,
    died,
    output: () => output,
    async stop() {
      stopping = true;
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((resolve) => child.once("exit", resolve));
      process.kill(child.pid, "SIGTERM");
      const timeout = setTimeout(() => {
        if (child.exitCode === null) process.kill(child.pid, "SIGKILL");
      }, 3000);
      await exited;
      clearTimeout(timeout);
    },
  };
}

/** Polls url until it answers at all (any status), or fails after ms. */
export async function waitForHttp(url, ms = 15000) {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    try {
      return await fetch(url);
    } catch (err) {
      last = err;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error(`${url} did not answer: ${last}`);
}
