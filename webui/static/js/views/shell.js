// The page frame after sign-in: header, navigation and the content area.
import { h, icon, mount } from "../dom.js";

export const PAGES = [
  { id: "dashboard", title: "Dashboard", icon: "dashboard" },
  { id: "ports", title: "Ports", icon: "ports" },
  { id: "vlan", title: "VLAN", icon: "vlan" },
  { id: "poe", title: "PoE", icon: "poe" },
  { id: "topology", title: "Topology", icon: "topology" },
  { id: "maintenance", title: "Maintenance", icon: "maintenance" },
];

/**
 * Builds the frame in root and returns {content, setPage, setHostname}.
 * `onSignOut` runs when the user chooses to sign out.
 */
export function showShell(root, { hostname, user, problems, onSignOut }) {
  const nav = h(
    "nav",
    { class: "sidenav", id: "sidenav", "aria-label": "Main" },
    h(
      "ul",
      {},
      PAGES.map((p) =>
        h(
          "li",
          {},
          h("a", { href: `#/${p.id}`, class: "nav-link", dataset: { page: p.id } }, icon(p.icon), h("span", {}, p.title)),
        ),
      ),
    ),
  );
  const menuButton = h(
    "button",
    {
      type: "button",
      class: "icon-button menu-button",
      "aria-label": "Menu",
      "aria-controls": "sidenav",
      "aria-expanded": "false",
      onclick: () => setMenu(menuButton.getAttribute("aria-expanded") !== "true"),
    },
    icon("menu"),
  );
  function setMenu(open) {
    menuButton.setAttribute("aria-expanded", String(open));
    nav.classList.toggle("open", open);
  }
  nav.addEventListener("click", (e) => {
    if (e.target.closest("a")) setMenu(false);
  });
  nav.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && nav.classList.contains("open")) {
      setMenu(false);
      menuButton.focus();
    }
  });

  const hostLabel = h("span", { class: "topbar-host", title: "Host name" }, hostname);
  const signOut = h(
    "button",
    { type: "button", class: "btn btn-quiet", onclick: () => onSignOut() },
    icon("logout"),
    h("span", {}, "Sign out"),
  );
  const header = h(
    "header",
    { class: "topbar" },
    menuButton,
    h("a", { class: "brand", href: "#/dashboard" }, h("img", { src: "/static/img/logo.svg", alt: "mivra", width: "98", height: "32" })),
    hostLabel,
    h(
      "div",
      { class: "topbar-end" },
      h(
        "a",
        { class: "btn btn-quiet", href: "/static/help/help.html", target: "_blank", rel: "noopener" },
        icon("help"),
        h("span", {}, "Help"),
      ),
      h("span", { class: "topbar-user", title: "Signed in as" }, icon("user"), h("span", {}, user)),
      signOut,
    ),
  );
  const content = h("main", { class: "content", id: "main", tabindex: "-1" });
  mount(root, header, h("div", { class: "body" }, nav, h("div", { class: "content-wrap" }, problems.el, content)));

  return {
    content,
    setPage(id) {
      for (const a of nav.querySelectorAll("a.nav-link")) {
        if (a.dataset.page === id) a.setAttribute("aria-current", "page");
        else a.removeAttribute("aria-current");
      }
    },
    setHostname(name) {
      hostLabel.textContent = name;
    },
  };
}
