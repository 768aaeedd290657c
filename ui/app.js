// Stand-in page: shows the version, keeps the status item in step with its
// switch, and answers the status item's menu.
"use strict";

const bridge = window.__ORVENA__;
const power = document.getElementById("power");
const statusLine = document.getElementById("status");
const errorLine = document.getElementById("error");
let on = false;

function showError(text) {
  errorLine.textContent = String(text);
  errorLine.hidden = false;
}

function render() {
  power.setAttribute("aria-pressed", String(on));
  power.textContent = on ? "Couper la réduction de bruit" : "Activer la réduction de bruit";
  statusLine.textContent = on ? "Réduction de bruit active" : "Réduction de bruit coupée";
  bridge.invoke("tray_set_state", { on }).catch(() => {});
}

function toggle() {
  on = !on;
  render();
}

if (bridge) {
  bridge.getVersion().then((version) => { document.getElementById("version").textContent = "v" + version; });
  bridge.listen("tray-toggle", toggle);
  bridge.listen("show-about", () => { statusLine.textContent = "ORVENA — réduction de bruit en temps réel"; });
  power.addEventListener("click", toggle);
  render();
} else {
  showError("Interface indisponible : relancez ORVENA.");
}
