// A stand-in for mivra-web while developing the interface: it serves
// webui/ from disk and answers the routes the interface calls with the
// shapes the service and the firmware give (login, session cookie and
// token, JSON-RPC). Tests switch individual methods to failing answers.
import { randomBytes } from "node:crypto";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { webuiDir } from "./harness.mjs";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".md": "text/markdown; charset=utf-8",
};

function frontPorts() {
  const names = [];
  for (let i = 1; i <= 16; i++) names.push(`2.5G 1/${i}`);
  for (let i = 1; i <= 4; i++) names.push(`10G 1/${i}`);
  return names;
}

// The demonstration network of the firmware simulator: links on ports
// 1, 3, 5, 13-17, powered devices on 1 and 3.
function firmwareAnswers() {
  const ports = frontPorts();
  const linked = new Set([0, 2, 4, 12, 13, 14, 15, 16]);
  const powered = new Set([0, 2]);
  return {
    "systemUtility.config.systemInfo.get": { Contact: "netadmin", Location: "Server room", Hostname: "PLR-4410X" },
    "systemUtility.status.boardinfo.get": {
      BoardMacAddress: "02:4D:56:52:00:01",
      Board_id: 1,
      SwBoard: "PLR-4410X",
      BoardSerial: "PLR4410X0001234",
      HwRevision: "A1",
    },
    "firmware.status.switch.get": [
      {
        key: 1,
        val: {
          ChipId: "0x7a01",
          BoardType: "PLR-4410X",
          PortCnt: 20,
          Product: "PLR-4410X",
          Version: "V1.2.3_B456_789",
          BuiltDate: "2024-03-15T10:20:30+08:00",
        },
      },
    ],
    "port.namemap.get": ports.map((key, i) => ({ key, val: i + 1 })),
    "port.config.get": ports.map((key, i) => ({
      key,
      val: {
        Shutdown: i === 7,
        Speed: "autoNegMode",
        AdvertiseDisabled: 0,
        MediaType: i >= 16 ? "sfp" : "rj45",
        FC: "off",
        MTU: 10240,
        Description: i === 0 ? "Camera <lobby>" : "",
      },
    })),
    "port.status.get": ports.map((key, i) => ({
      key,
      val: { Link: linked.has(i), Speed: linked.has(i) ? (i >= 16 ? "speed10G" : "speed2G5") : "undefined", Fdx: linked.has(i) },
    })),
    "poe.status.interface.get": ports.slice(0, 16).map((key, i) => ({
      key,
      val: {
        CurrentState: powered.has(i) ? "pdOn" : "noPdDetected",
        PdClass: powered.has(i) ? 4 : 0,
        PowerRequested: powered.has(i) ? 25500 : 0,
        PowerUsed: powered.has(i) ? 6200 : 0,
      },
    })),
  };
}

function cookies(req) {
  const out = {};
  for (const part of (req.headers.cookie || "").split(";")) {
    const eq = part.indexOf("=");
    if (eq > 0) out[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  return out;
}

function send(res, status, body, headers = {}) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json; charset=UTF-8", ...headers });
  res.end(text);
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks).toString("utf8");
}

export async function startStub({ users = { admin: "admin" } } = {}) {
  const answers = firmwareAnswers();
  const tokens = new Set();
  const failures = new Map(); // method -> {status, body}
  const calls = [];

  function authorised(req) {
    const cookie = cookies(req).access_token;
    if (cookie !== undefined) return tokens.has(cookie);
    const h = req.headers.authorization || "";
    return h.startsWith("Bearer ") && tokens.has(h.slice(7));
  }

  async function rpc(req, res) {
    if (!authorised(req)) return send(res, 401, { message: "Unauthorized" });
    let call;
    try {
      call = JSON.parse(await readBody(req));
    } catch {
      return send(res, 400, '"Malform RPC"');
    }
    calls.push({ method: call.method, authorization: req.headers.authorization || "" });
    const fail = failures.get(call.method);
    if (fail) return send(res, fail.status, fail.body);
    if (!(call.method in answers)) {
      return send(res, 200, { id: call.id, error: { code: -32601, message: "Method not found" }, result: null });
    }
    return send(res, 200, { id: call.id, error: null, result: answers[call.method] });
  }

  async function login(req, res) {
    let user = {};
    try {
      user = JSON.parse(await readBody(req));
    } catch {
      return send(res, 400, { message: "Bad Request" });
    }
    if (!user.username || users[user.username] !== user.password) {
      return send(res, 401, { message: "Unauthorized" });
    }
    const token = randomBytes(16).toString("hex");
    tokens.add(token);
    const expires = new Date(Date.now() + 48 * 3600e3).toUTCString();
    return send(res, 200, `{"result": "login successful", "token": "${token}"}`, {
      "Set-Cookie": `access_token=${token}; Expires=${expires}`,
    });
  }

  function logout(req, res) {
    const token = cookies(req).access_token;
    if (token === undefined) return send(res, 500, { message: "Internal Server Error" });
    return send(res, 200, '{ "result": "logout successful" }', { "Set-Cookie": `access_token=${token}; Max-Age=0` });
  }

  async function file(req, res) {
    let rel = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (rel.endsWith("/")) rel += "index.html";
    const full = path.join(webuiDir, path.normalize(rel));
    if (!full.startsWith(webuiDir + path.sep)) return send(res, 404, { message: "Not Found" });
    try {
      const body = await readFile(full);
      res.writeHead(200, { "Content-Type": TYPES[path.extname(full)] || "application/octet-stream" });
      res.end(req.method === "HEAD" ? undefined : body);
    } catch {
      send(res, 404, { message: "Not Found" });
    }
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    const route = `${req.method} ${url.pathname}`;
    if (route === "GET /hostname") return send(res, 200, JSON.stringify(answers["systemUtility.config.systemInfo.get"].Hostname));
    if (route === "GET /islogin") {
      const ok = tokens.has(cookies(req).access_token);
      return send(res, 200, ok ? '{ "result": "OK" }' : '{ "result": "ERROR" }');
    }
    if (route === "POST /login") return login(req, res);
    if (route === "POST /logout") return logout(req, res);
    if (route === "POST /json_rpc") return rpc(req, res);
    if (req.method === "GET" || req.method === "HEAD") return file(req, res);
    return send(res, 405, { message: "Method Not Allowed" });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    calls,
    /** Make a method answer with this HTTP status and body until cleared. */
    fail(method, status, body) {
      failures.set(method, { status, body });
    },
    heal(method) {
      failures.delete(method);
    },
    /** Forget every session, as a restarted switch with a new key would. */
    endSessions() {
      tokens.clear();
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// `node stub-server.mjs` serves the interface for a look in a browser.
if (process.argv[1] && import.meta.url.endsWith(path.basename(process.argv[1]))) {
  const stub = await startStub();
  console.log(`stub serving webui/ on ${stub.url} (admin/admin)`);
}
