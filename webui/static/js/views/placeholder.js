// Pages that later releases fill in.
import { h, icon, mount } from "../dom.js";

const PLANS = {
  ports: "Port settings: names, speed and duplex, flow control and frame size for every port.",
  vlan: "VLANs: create VLANs and choose which ports carry them, tagged or untagged.",
  poe: "Power over Ethernet: power mode, priority and limits per port, and a weekly schedule.",
  topology: "Topology: the devices found next to each port, with their addresses.",
  maintenance: "Maintenance: firmware update, configuration backup and restore, and restart.",
};

export function showPlaceholder(content, page) {
  mount(
    content,
    h("h1", { class: "page-title" }, page.title),
    h(
      "section",
      { class: "card placeholder" },
      icon(page.icon, "placeholder-icon"),
      h("h2", {}, "Coming in a later release"),
      h("p", {}, PLANS[page.id] || ""),
      h("p", {}, h("a", { href: "#/dashboard" }, "Back to the dashboard")),
    ),
  );
  return { stop() {} };
}
