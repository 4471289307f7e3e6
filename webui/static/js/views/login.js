// The sign-in page.
import { login } from "../api.js";
import { h, icon, mount } from "../dom.js";

/**
 * Shows the sign-in form in root. `notice` is an optional message shown
 * above the form (for example after the session ended); `problems` is the
 * banner for failures that are not about the credentials.
 */
export function showLogin(root, { hostname, notice, problems, onSignedIn }) {
  const user = h("input", {
    id: "login-user",
    name: "username",
    type: "text",
    autocomplete: "username",
    autocapitalize: "none",
    spellcheck: "false",
    required: true,
    maxlength: "31",
  });
  const password = h("input", {
    id: "login-password",
    name: "password",
    type: "password",
    autocomplete: "current-password",
    required: true,
    maxlength: "31",
  });
  const show = h("input", {
    id: "login-show",
    type: "checkbox",
    onchange: () => {
      password.type = show.checked ? "text" : "password";
    },
  });
  const message = h("p", { class: "form-error", id: "login-error", role: "alert" });
  const submit = h("button", { type: "submit", class: "btn btn-primary btn-block" }, "Sign in");

  async function onSubmit(event) {
    event.preventDefault();
    message.textContent = "";
    user.removeAttribute("aria-invalid");
    password.removeAttribute("aria-invalid");
    if (!user.value || !password.value) {
      message.textContent = "Enter your user name and password.";
      (user.value ? password : user).focus();
      return;
    }
    submit.disabled = true;
    submit.textContent = "Signing in…";
    try {
      await login(user.value, password.value);
      problems.resolved("POST /login");
      onSignedIn(user.value);
    } catch (err) {
      submit.disabled = false;
      submit.textContent = "Sign in";
      if (err.status === 401) {
        message.textContent = "The user name or password is not correct.";
        user.setAttribute("aria-invalid", "true");
        password.setAttribute("aria-invalid", "true");
        password.select();
        password.focus();
      } else {
        message.textContent = "Signing in failed; see the message above.";
        problems.report(err);
      }
    }
  }

  const form = h(
    "form",
    { class: "login-form", novalidate: true, "aria-describedby": "login-error", onsubmit: onSubmit },
    h("div", { class: "field" }, h("label", { for: "login-user" }, "User name"), user),
    h("div", { class: "field" }, h("label", { for: "login-password" }, "Password"), password),
    h("div", { class: "field field-inline" }, show, h("label", { for: "login-show" }, "Show password")),
    message,
    submit,
  );

  mount(
    root,
    h(
      "main",
      { class: "login-page", id: "main" },
      problems.el,
      h(
        "div",
        { class: "login-card" },
        h("img", { class: "login-logo", src: "/static/img/logo.svg", alt: "mivra", width: "148", height: "48" }),
        h("h1", { class: "login-title" }, "Sign in to ", h("span", { class: "hostname" }, hostname)),
        h("p", { class: "login-subtitle" }, "Switch management"),
        notice ? h("p", { class: "notice", role: "status" }, icon("info"), notice) : null,
        form,
      ),
      h(
        "p",
        { class: "login-footer" },
        h("a", { href: "/static/help/help.html", target: "_blank", rel: "noopener" }, icon("help"), "User guide"),
      ),
    ),
  );
  user.focus();
}
