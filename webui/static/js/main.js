// Start of the management application: find out whether this tab is signed
// in, then show the sign-in page or the page frame with the page the
// address names (#/dashboard, #/ports, ...).
import { hostname, isLoggedIn, logout, session } from "./api.js";
import { Problems } from "./problems.js";
import { showDashboard } from "./views/dashboard.js";
import { showLogin } from "./views/login.js";
import { showPlaceholder } from "./views/placeholder.js";
import { PAGES, showShell } from "./views/shell.js";

const root = document.getElementById("app");
const problems = new Problems();
let host = "";
let shell = null;
let page = null;

function setHost(name) {
  host = name;
  document.title = `${name} – mivra`;
  shell?.setHostname(name);
}

function stopPage() {
  page?.stop();
  page = null;
}

function showSignIn(notice) {
  stopPage();
  shell = null;
  showLogin(root, {
    hostname: host || "the switch",
    notice,
    problems,
    onSignedIn: () => {
      problems.clear();
      enter();
    },
  });
}

function sessionEnded() {
  session.clear();
  showSignIn("Your session has ended. Please sign in again.");
}

async function signOut() {
  stopPage();
  problems.clear();
  try {
    await logout();
    showSignIn("You have signed out.");
  } catch (err) {
    problems.report(err);
    showSignIn("This tab has signed out, but the switch could not be told.");
  }
}

function currentPage() {
  const id = location.hash.replace(/^#\/?/, "");
  return PAGES.find((p) => p.id === id) || PAGES[0];
}

function route() {
  if (!shell) return;
  const target = currentPage();
  if (location.hash !== `#/${target.id}`) {
    history.replaceState(null, "", `#/${target.id}`);
  }
  const first = page === null;
  stopPage();
  problems.clear();
  shell.setPage(target.id);
  page =
    target.id === "dashboard"
      ? showDashboard(shell.content, { problems, onHostname: setHost, onSessionEnded: sessionEnded })
      : showPlaceholder(shell.content, target);
  // After a navigation, start reading at the new page's content.
  if (!first) shell.content.focus();
}

function enter() {
  shell = showShell(root, { hostname: host || "Switch", user: session.user, problems, onSignOut: signOut });
  route();
}

window.addEventListener("hashchange", route);

async function boot() {
  const [name, signedIn] = await Promise.all([
    hostname().catch((err) => {
      problems.report(err);
      return "";
    }),
    isLoggedIn().catch((err) => {
      problems.report(err);
      return false;
    }),
  ]);
  if (name) setHost(name);
  // The session cookie alone is not enough: this tab must hold its own
  // token too, or it signs in again.
  if (signedIn && session.token) {
    enter();
  } else {
    if (!signedIn) session.clear();
    showSignIn();
  }
  root.removeAttribute("aria-busy");
}

boot();
