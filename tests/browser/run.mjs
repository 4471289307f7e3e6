// CTest's entry: runs the browser tests, or reports a skip (exit 77) when
// playwright-core is not installed (scripts/setup installs it) or there is
// no chromium.
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.CHROMIUM_BIN || "/usr/bin/chromium";
if (!existsSync(path.join(here, "node_modules", "playwright-core"))) {
  console.log("browser tests skipped: run scripts/setup (npm ci in tests/browser) first");
  process.exit(77);
}
if (!existsSync(chromium)) {
  console.log(`browser tests skipped: no chromium at ${chromium}`);
  process.exit(77);
}
const r = spawnSync(process.execPath, ["--test", "--test-concurrency=1", "stub.test.mjs", "service.test.mjs"], {
  cwd: here,
  stdio: "inherit",
});
process.exit(r.status ?? 1);
