// The dashboard: system, board and firmware facts, and the live state of
// every front port.
import { rpc } from "../api.js";
import { facts, h, icon, mount } from "../dom.js";
import { clockText, keyedMap, poeStateText, speedText, wattsText } from "../format.js";

const STATUS_EVERY_MS = 5000;
const DETAILS_EVERY = 6; // status refreshes per refresh of everything

const DETAIL_METHODS = [
  "systemUtility.config.systemInfo.get",
  "systemUtility.status.boardinfo.get",
  "firmware.status.switch.get",
  "port.config.get",
  "port.namemap.get",
];
const STATUS_METHODS = ["port.status.get", "poe.status.interface.get"];

/**
 * Shows the dashboard in content and keeps it fresh until stop() is called.
 * hooks: problems (the error banner), onHostname(name), onSessionEnded().
 */
export function showDashboard(content, hooks) {
  const data = {};
  const view = buildView(content, () => refresh(true));
  let timer = 0;
  let round = 0;
  let busy = false;
  let stopped = false;

  async function call(method) {
    try {
      data[method] = await rpc(method, []);
      hooks.problems.resolved(method);
      return true;
    } catch (err) {
      if (err.sessionEnded) {
        hooks.onSessionEnded();
      } else if (!stopped) {
        hooks.problems.report(err);
      }
      return false;
    }
  }

  async function refresh(everything) {
    if (busy || stopped) return;
    busy = true;
    clearTimeout(timer);
    view.setBusy(true);
    const methods = everything ? [...DETAIL_METHODS, ...STATUS_METHODS] : STATUS_METHODS;
    const results = await Promise.all(methods.map(call));
    busy = false;
    if (stopped) return;
    view.setBusy(false);
    render(view, data, results.some(Boolean) ? new Date() : null);
    const host = data["systemUtility.config.systemInfo.get"]?.Hostname;
    if (host) hooks.onHostname(host);
    schedule();
  }

  function schedule() {
    clearTimeout(timer);
    if (stopped || document.hidden) return;
    timer = setTimeout(() => {
      round = (round + 1) % DETAILS_EVERY;
      refresh(round === 0);
    }, STATUS_EVERY_MS);
  }

  // No polling while the tab is hidden; fresh data as soon as it shows.
  function onVisibility() {
    if (document.hidden) clearTimeout(timer);
    else refresh(false);
  }
  document.addEventListener("visibilitychange", onVisibility);
  refresh(true);

  return {
    stop() {
      stopped = true;
      clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisibility);
    },
  };
}

function buildView(content, onRefresh) {
  const updated = h("span", { class: "updated", "aria-live": "off" }, "Loading…");
  const refreshButton = h(
    "button",
    { type: "button", class: "btn btn-quiet", onclick: onRefresh },
    icon("refresh"),
    h("span", {}, "Refresh"),
  );
  const view = {
    summary: h("ul", { class: "summary", "aria-label": "Summary" }),
    system: h("div", { class: "card-body" }),
    board: h("div", { class: "card-body" }),
    firmware: h("div", { class: "card-body" }),
    panel: h("div", { class: "panel" }),
    rows: h("tbody", {}),
    updated,
    setBusy(on) {
      refreshButton.disabled = on;
      content.setAttribute("aria-busy", String(on));
    },
  };
  const card = (title, body, id) =>
    h("section", { class: "card", "aria-labelledby": id }, h("h2", { class: "card-title", id }, title), body);
  mount(
    content,
    h(
      "div",
      { class: "page-head" },
      h("h1", { class: "page-title" }, "Dashboard"),
      h("div", { class: "page-tools" }, updated, refreshButton),
    ),
    view.summary,
    h(
      "div",
      { class: "cards" },
      card("System", view.system, "card-system"),
      card("Board", view.board, "card-board"),
      card("Firmware", view.firmware, "card-firmware"),
    ),
    h(
      "section",
      { class: "card ports-card", "aria-labelledby": "card-ports" },
      h("h2", { class: "card-title", id: "card-ports" }, "Ports"),
      view.panel,
      legend(),
      h(
        "div",
        { class: "table-wrap", tabindex: "0", role: "region", "aria-label": "Port status table" },
        h(
          "table",
          { class: "ports-table" },
          h("caption", { class: "sr-only" }, "Link and PoE state of every port"),
          h(
            "thead",
            {},
            h(
              "tr",
              {},
              ["Port", "Interface", "Link", "Speed", "PoE", "Power", "Description"].map((t) =>
                h("th", { scope: "col" }, t),
              ),
            ),
          ),
          view.rows,
        ),
      ),
    ),
  );
  return view;
}

function legend() {
  const item = (cls, text) => h("li", {}, h("span", { class: `led ${cls}`, "aria-hidden": "true" }), text);
  return h(
    "ul",
    { class: "legend", "aria-label": "Legend" },
    item("led-up", "Link up"),
    item("led-down", "No link"),
    item("led-off", "Disabled"),
    h("li", {}, icon("poe", "legend-poe"), "Supplying PoE power"),
  );
}

function firmwareRecord(result) {
  if (Array.isArray(result)) return result[0]?.val ?? null;
  return result && typeof result === "object" ? result : null;
}

/** One record per front port, in port-number order. */
export function portRows(data) {
  const names = keyedMap(data["port.namemap.get"]);
  const config = keyedMap(data["port.config.get"]);
  const status = keyedMap(data["port.status.get"]);
  const poe = keyedMap(data["poe.status.interface.get"]);
  let order = [...names.entries()]
    .filter(([, n]) => typeof n === "number")
    .sort((a, b) => a[1] - b[1])
    .map(([name, n]) => [name, n]);
  if (order.length === 0) {
    const keys = config.size ? config.keys() : status.keys();
    order = [...keys].map((name, i) => [name, i + 1]);
  }
  return order.map(([name, number]) => {
    const cfg = config.get(name) || {};
    const st = status.get(name);
    const p = poe.get(name);
    const disabled = cfg.Shutdown === true;
    const link = disabled ? "disabled" : st ? (st.Link ? "up" : "down") : "unknown";
    return {
      name,
      number,
      link,
      speed: link === "up" ? speedText(st.Speed) + (st.Fdx === false ? ", half duplex" : "") : "",
      sfp: cfg.MediaType === "sfp" || /^10G /.test(name),
      poe: p ? p.CurrentState || "" : null, // null: not a PoE port
      power: p && p.CurrentState === "pdOn" ? p.PowerUsed : undefined,
      description: cfg.Description || "",
    };
  });
}

function linkText(link) {
  return { up: "Up", down: "Down", disabled: "Disabled", unknown: "Unknown" }[link];
}

function render(view, data, when) {
  const system = data["systemUtility.config.systemInfo.get"] || {};
  const board = data["systemUtility.status.boardinfo.get"] || {};
  const fw = firmwareRecord(data["firmware.status.switch.get"]) || {};
  mount(view.system, facts([["Host name", system.Hostname], ["Location", system.Location], ["Contact", system.Contact]]));
  mount(
    view.board,
    facts([
      ["Model", board.SwBoard],
      ["Serial", board.BoardSerial],
      ["MAC address", board.BoardMacAddress],
      ["Revision", board.HwRevision],
    ]),
  );
  mount(
    view.firmware,
    facts([
      ["Version", fw.Version],
      ["Built", typeof fw.BuiltDate === "string" ? fw.BuiltDate.replace("T", " ") : fw.BuiltDate],
      ["Product", fw.Product],
      ["Chip", fw.ChipId],
    ]),
  );
  const rows = portRows(data);
  renderSummary(view.summary, rows, fw);
  renderPanel(view.panel, rows);
  mount(
    view.rows,
    rows.length
      ? rows.map(tableRow)
      : h("tr", {}, h("td", { colspan: "7", class: "muted" }, "No port information from the switch yet.")),
  );
  if (when) view.updated.textContent = `Updated ${clockText(when)}`;
  else if (view.updated.textContent === "Loading…") view.updated.textContent = "No answer from the switch";
}

function renderSummary(el, rows, fw) {
  const up = rows.filter((r) => r.link === "up").length;
  const poePorts = rows.filter((r) => r.poe !== null);
  const powering = poePorts.filter((r) => r.poe === "pdOn");
  const watts = powering.reduce((sum, r) => sum + (typeof r.power === "number" ? r.power : 0), 0);
  const stat = (label, value, iconName) =>
    h(
      "li",
      { class: "stat" },
      icon(iconName, "stat-icon"),
      h("span", { class: `stat-value${String(value).length > 12 ? " stat-value-long" : ""}` }, value),
      h("span", { class: "stat-label" }, label),
    );
  mount(
    el,
    stat("Links up", rows.length ? `${up} of ${rows.length}` : "—", "ports"),
    stat("PoE powering", poePorts.length ? `${powering.length} of ${poePorts.length}` : "—", "poe"),
    stat("PoE power in use", poePorts.length ? wattsText(watts) : "—", "gauge"),
    stat("Firmware", fw.Version || "—", "chip"),
  );
}

function portTile(r) {
  const state = [
    `link ${linkText(r.link).toLowerCase()}`,
    r.speed,
    r.poe === "pdOn" ? `PoE ${wattsText(r.power) || "on"}` : "",
  ]
    .filter(Boolean)
    .join(", ");
  return h(
    "li",
    { class: `port port-${r.link}${r.poe === "pdOn" ? " port-poe" : ""}`, title: `${r.name}: ${state}` },
    h("span", { class: "port-jack", "aria-hidden": "true" }, h("span", { class: "led" })),
    h("span", { class: "port-number" }, String(r.number)),
    r.poe === "pdOn" ? icon("poe", "port-poe-icon") : null,
    h("span", { class: "sr-only" }, `Port ${r.number}: ${state}`),
  );
}

function renderPanel(el, rows) {
  const copper = rows.filter((r) => !r.sfp);
  const fibre = rows.filter((r) => r.sfp);
  const group = (label, list) =>
    list.length ? h("ul", { class: "port-group", "aria-label": label }, list.map(portTile)) : null;
  mount(el, group("Copper ports", copper), group("SFP+ ports", fibre));
}

function tableRow(r) {
  return h(
    "tr",
    { dataset: { port: r.name } },
    h("th", { scope: "row" }, String(r.number)),
    h("td", {}, r.name),
    h("td", {}, h("span", { class: `status status-${r.link}` }, linkText(r.link))),
    h("td", {}, r.speed || "—"),
    h("td", {}, r.poe === null ? h("span", { class: "muted" }, "Not PoE") : poeStateText(r.poe) || "—"),
    h("td", { class: "num" }, r.power !== undefined ? wattsText(r.power) : "—"),
    h("td", {}, r.description || ""),
  );
}
