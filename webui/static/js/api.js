// Talking to the switch: the open routes (/hostname, /islogin, /login,
// /logout) and JSON-RPC calls on /json_rpc.
//
// Authentication: after a successful login the switch sets its session
// cookie and hands out a signed token. This tab keeps the token (never the
// password) in sessionStorage and sends it as a bearer token with every
// call, so the session ends with the tab or at logout, and the user's
// password is never stored in the browser.

const TOKEN_KEY = "mivra.token";
const USER_KEY = "mivra.user";

/** A failed call: `what` names the route or method, `status` the HTTP status (0: none). */
export class ApiError extends Error {
  constructor(what, message, status = 0) {
    super(message);
    this.name = "ApiError";
    this.what = what;
    this.status = status;
  }
  /** The switch no longer accepts this tab's session. */
  get sessionEnded() {
    return this.status === 401;
  }
}

function storage() {
  try {
    return window.sessionStorage;
  } catch {
    return null; // storage disabled: the session lives as long as the page
  }
}

const memory = new Map();

export const session = {
  get token() {
    return storage()?.getItem(TOKEN_KEY) ?? memory.get(TOKEN_KEY) ?? "";
  },
  get user() {
    return storage()?.getItem(USER_KEY) ?? memory.get(USER_KEY) ?? "";
  },
  save(user, token) {
    const s = storage();
    if (s) {
      s.setItem(USER_KEY, user);
      s.setItem(TOKEN_KEY, token);
    } else {
      memory.set(USER_KEY, user);
      memory.set(TOKEN_KEY, token);
    }
  },
  clear() {
    storage()?.removeItem(USER_KEY);
    storage()?.removeItem(TOKEN_KEY);
    memory.clear();
  },
};

function authHeaders() {
  const token = session.token;
  return token ? { Authorization: `Bearer ${token}` } : {};
}

async function send(what, url, options = {}) {
  let resp;
  try {
    resp = await fetch(url, { credentials: "same-origin", cache: "no-store", ...options });
  } catch {
    throw new ApiError(what, "the switch did not answer (network error)");
  }
  const text = await resp.text();
  let body = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  return { status: resp.status, ok: resp.ok, statusText: resp.statusText, body, text };
}

// What an HTTP failure says, in a form fit for the error banner.
function failureText(r) {
  const b = r.body;
  if (b && typeof b === "object" && typeof b.message === "string" && b.message) {
    return `${b.message} (HTTP ${r.status})`;
  }
  if (typeof b === "string" && b) {
    return `${b} (HTTP ${r.status})`;
  }
  return `HTTP ${r.status}${r.statusText ? ` ${r.statusText}` : ""}`;
}

function jsonRpcErrorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error === "object") {
    const code = error.code !== undefined ? ` (code ${error.code})` : "";
    if (typeof error.message === "string") return error.message + code;
  }
  return JSON.stringify(error);
}

function isFailure(error) {
  return error !== null && error !== undefined && error !== "";
}

/** The switch's host name; readable without login. */
export async function hostname() {
  const r = await send("GET /hostname", "/hostname");
  if (!r.ok || typeof r.body !== "string") {
    throw new ApiError("GET /hostname", r.ok ? "unexpected answer" : failureText(r), r.status);
  }
  return r.body;
}

/** Whether the browser holds a valid session cookie. */
export async function isLoggedIn() {
  const r = await send("GET /islogin", "/islogin");
  if (!r.ok) throw new ApiError("GET /islogin", failureText(r), r.status);
  return r.body?.result === "OK";
}

/** Logs in; a wrong user name or password fails with status 401. */
export async function login(username, password) {
  const r = await send("POST /login", "/login", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username, password }),
  });
  if (r.status === 401) {
    throw new ApiError("POST /login", "wrong user name or password", 401);
  }
  if (!r.ok) throw new ApiError("POST /login", failureText(r), r.status);
  const token = r.body?.token;
  if (typeof token !== "string" || !token) {
    throw new ApiError("POST /login", "the switch sent no session token");
  }
  session.save(username, token);
}

/** Ends the session on the switch and in this tab. */
export async function logout() {
  const hadToken = Boolean(session.token);
  session.clear();
  const r = await send("POST /logout", "/logout", { method: "POST" });
  // Without a session cookie the switch has nothing to end; that is the
  // outcome the user asked for.
  if (!r.ok && hadToken && r.status !== 500) {
    throw new ApiError("POST /logout", failureText(r), r.status);
  }
}

let nextId = 1;

/**
 * Calls a JSON-RPC method and gives its result. Fails with an ApiError on
 * transport failures, HTTP failures, JSON-RPC errors and error envelopes.
 */
export async function rpc(method, params = []) {
  const id = nextId;
  nextId = nextId >= 0x7fffffff ? 1 : nextId + 1;
  const r = await send(method, "/json_rpc", {
    method: "POST",
    headers: { "Content-Type": "application/json", ...authHeaders() },
    body: JSON.stringify({ method, id, params }),
  });
  if (r.status === 401) {
    session.clear();
    throw new ApiError(method, "the session has ended; please sign in again", 401);
  }
  if (!r.ok) throw new ApiError(method, failureText(r), r.status);
  const b = r.body;
  if (!b || typeof b !== "object" || Array.isArray(b)) {
    throw new ApiError(method, "the answer is not a JSON-RPC response", r.status);
  }
  if (typeof b.error_code === "number" && b.error_code !== 200) {
    throw new ApiError(method, `${jsonRpcErrorText(b.error)} (code ${b.error_code})`, r.status);
  }
  if (isFailure(b.error)) {
    throw new ApiError(method, jsonRpcErrorText(b.error), r.status);
  }
  return b.result;
}
