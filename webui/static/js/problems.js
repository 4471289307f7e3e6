// The error banner: one line per failing call, naming the method or route
// and what went wrong. A line disappears when the same call succeeds again;
// a dismissed line stays away until the call fails differently.
import { h, icon } from "./dom.js";

export class Problems {
  constructor() {
    this.lines = new Map(); // what -> {message, el}
    this.dismissed = new Set(); // "what\nmessage"
    this.list = h("ul", { class: "problems-list" });
    // Screen readers hear each new problem once, not every refresh.
    this.live = h("div", { class: "sr-only", "aria-live": "assertive", "aria-atomic": "true" });
    this.el = h(
      "section",
      { class: "problems", "aria-label": "Problems", hidden: true },
      this.list,
      this.live,
    );
  }

  /** Shows a failure (an ApiError or any Error with a `what`). */
  report(err, what = err?.what || "request") {
    const message = err?.message || String(err);
    const current = this.lines.get(what);
    if (current && current.message === message) return;
    this.remove(what);
    if (this.dismissed.has(`${what}\n${message}`)) return;
    const el = h(
      "li",
      { class: "problem", dataset: { what } },
      icon("alert", "problem-icon"),
      h("span", { class: "problem-text" }, h("strong", {}, what), " failed: ", message),
      h(
        "button",
        {
          type: "button",
          class: "icon-button problem-dismiss",
          "aria-label": `Dismiss the message about ${what}`,
          onclick: () => {
            this.dismissed.add(`${what}\n${message}`);
            this.remove(what);
          },
        },
        icon("close"),
      ),
    );
    this.lines.set(what, { message, el });
    this.list.append(el);
    this.live.textContent = `${what} failed: ${message}`;
    this.el.hidden = false;
  }

  /** The call succeeded: its line goes, and a later failure shows again. */
  resolved(what) {
    this.remove(what);
    for (const key of [...this.dismissed]) {
      if (key.startsWith(`${what}\n`)) this.dismissed.delete(key);
    }
  }

  remove(what) {
    const line = this.lines.get(what);
    if (!line) return;
    line.el.remove();
    this.lines.delete(what);
    this.el.hidden = this.lines.size === 0;
  }

  clear() {
    for (const what of [...this.lines.keys()]) this.remove(what);
    this.dismissed.clear();
  }
}
