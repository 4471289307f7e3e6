// Building the page from data. Text is always set as text, never parsed as
// HTML, so nothing the switch reports can inject markup.

/**
 * h("button", {class: "btn", onclick: fn, "aria-label": "Close"}, "text", child)
 * Attributes whose value is null, undefined or false are left out; `true`
 * sets an empty attribute. Functions under on* names become listeners.
 */
export function h(tag, attrs = {}, ...children) {
  const el = tag.includes(":")
    ? document.createElementNS("http://www.w3.org/2000/svg", tag.split(":")[1])
    : document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith("on") && typeof value === "function") {
      el.addEventListener(name.slice(2), value);
    } else if (name === "dataset") {
      Object.assign(el.dataset, value);
    } else {
      el.setAttribute(name, value === true ? "" : String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

/** Replaces all children of el. */
export function mount(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

/** An icon from the sprite, hidden from assistive technology. */
export function icon(name, extraClass = "") {
  const svg = h("svg:svg", {
    class: `icon ${extraClass}`.trim(),
    "aria-hidden": "true",
    focusable: "false",
    width: "20",
    height: "20",
  });
  const use = document.createElementNS("http://www.w3.org/2000/svg", "use");
  use.setAttribute("href", `/static/img/icons.svg#${name}`);
  svg.append(use);
  return svg;
}

/** A definition list from [label, value] pairs; empty values show a dash. */
export function facts(pairs, extraClass = "") {
  return h(
    "dl",
    { class: `facts ${extraClass}`.trim() },
    pairs.map(([label, value]) => [
      h("dt", {}, label),
      h("dd", {}, value === undefined || value === null || value === "" ? "—" : value),
    ]),
  );
}
