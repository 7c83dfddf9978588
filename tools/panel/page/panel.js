// SPDX-License-Identifier: MIT
// The front panel page: draws what panel_web pushes (server-sent events
// on /events, the whole state each time) and sends the button and the
// controls back.  Text from outside (logs, database values) only ever
// goes into textContent.
"use strict";

const $ = (id) => document.getElementById(id);

let state = null;
// Every change of the panel as it arrived, for anyone who wants to look
// back (the browser tests read it): {t, lamps, lit, button}.
window.panelHistory = [];

// ---- Drawing ----

function setLamp(index, level) {
  drawLamp($("lamp" + index), level);
  $("lamp" + index + "-text").textContent = level === 1 ? "on" : level === 0 ? "off" : "not driven";
}

// `lit`: bit n set while segment n is lit.
function setBar(lit, text) {
  const count = drawBar($("ledbar"), lit);
  $("ledbar-text").textContent = text !== undefined ? text : count + " lit";
}

function releaseHint(held) {
  if (held >= 10) return "release now: reset to factory defaults";
  if (held >= 5) return "release now: erase the logged data";
  return "release now: nothing (5 s erases the data, 10 s resets the device)";
}

function showButton(pressed, held) {
  $("button").dataset.pressed = pressed;
  $("button-state").textContent = pressed ? "pressed, held " + held + " s" : "released";
  $("button-hint").textContent = pressed ? releaseHint(held) : "";
}

function text(value) {
  return value === undefined || value === "" ? "\u2013" : value;
}

function age(unixSeconds) {
  const seconds = Date.now() / 1000 - unixSeconds;
  return seconds < 60 ? seconds.toFixed(1) + " s ago" : Math.round(seconds / 60) + " min ago";
}

function clockTime(unixSeconds) {
  return new Date(unixSeconds * 1000).toLocaleTimeString([], { hour12: false });
}

// ---- The demo: a simulated board ----

function drawBoard(board) {
  $("board-note").hidden = board.attached;
  if (!board.attached) {
    $("board-note").textContent = "waiting for the simulated board (is the service running?)";
    return;
  }
  setLamp(0, board.lamps[0]);
  setLamp(1, board.lamps[1]);
  setBar(board.lit);
  showButton(board.button, board.held);
}

function drawDatabase(db) {
  // The name a person knows it by, where the demo gives one; the path on hovering.
  $("db-endpoint").textContent = db.name || db.endpoint;
  $("db-endpoint").title = db.endpoint;
  $("db-error").hidden = db.reachable;
  $("db-error").textContent = db.reachable ? "" : "not reachable: " + db.error;
  if (!db.reachable) return;
  $("db-serial").textContent = text(db.serial);
  $("db-card").textContent =
    "present " + text(db.sdPresent) + ", writable " + text(db.sdWritable) + "; transfer " + text(state.transfer);
  $("db-reachability").textContent = text(db.reachability);
  $("db-vpn-enabled").textContent = text(db.vpnEnabled);
  $("db-vpn-state").textContent = text(db.vpnState);
  $("db-usage").textContent = text(db.usage) + " %";
  const last = db.lastPacket !== undefined ? "last packet " + age(db.lastPacket) : "no packet yet";
  $("db-logging").textContent =
    (db.logging ? "active" : "idle") + " (" + last + ")" + (state.loggerPaused ? ", logger stopped" : "");
}

// Rebuilt only when something shown changed, so that a reader can
// select its text.
let shownCommands = "";
function drawCommands(commands) {
  const now = Date.now() / 1000;
  const running = (command) => (command.ended === 0 ? Math.floor(now - command.started) : -1);
  const shown = JSON.stringify(commands.map((command) => [command, running(command)]));
  if (shown === shownCommands) return;
  shownCommands = shown;
  const list = $("command-list");
  list.replaceChildren();
  if (commands.length === 0) {
    showNone(list, "none started yet");
    return;
  }
  for (const command of commands) {
    const outcome = document.createElement("span");
    if (command.ended === 0) {
      outcome.className = "running";
      outcome.textContent = "running " + Math.max(0, running(command)) + " s";
    } else {
      outcome.className = command.outcome === "exit 0" ? "ok" : "failed";
      outcome.textContent = command.outcome + ", " + (command.ended - command.started).toFixed(1) + " s";
    }
    const item = happenedItem({ command: command.command, outcome: command.outcome }, clockTime(command.started),
      "command", command.command, outcome);
    if (command.note) {
      const note = document.createElement("span");
      note.className = "progress";
      note.textContent = "\u21b3 " + command.note;
      item.appendChild(note);
    }
    list.appendChild(item);
  }
}

function drawLog(lines) {
  const log = $("service-log");
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  log.textContent = lines.join("\n");
  if (atEnd) log.scrollTop = log.scrollHeight;
}

// ---- A device: the panel it publishes ----

function drawPublished(device) {
  $("pub-endpoint").textContent = device.endpoint;
  $("pub-error").hidden = device.reachable;
  $("pub-error").textContent = device.reachable ? "" : "not reachable: " + device.error;
  const fields = device.fields || {};
  const table = $("pub-fields");
  table.replaceChildren();
  const names = Object.keys(fields).sort();
  for (const name of names) {
    const row = table.insertRow();
    row.dataset.field = name;
    const head = document.createElement("th");
    head.textContent = name;
    const cell = row.insertCell();
    cell.textContent = fields[name];
    if (name === "lastChange") {
      const unix = Number(fields[name]) + 978307200;
      if (Number.isFinite(unix)) cell.textContent += " (" + clockTime(unix) + ", " + age(unix) + ")";
    }
    row.prepend(head);
  }
  if (device.reachable && names.length === 0) {
    const row = table.insertRow();
    row.insertCell().textContent = "nothing published in \"frontPanel.info\" yet";
  }
  drawPublishedPanel(fields);
}

function drawPublishedPanel(fields) {
  const known = Object.keys(fields).length > 0;
  $("board-note").hidden = known && fields.panelAnswered !== "FALSE";
  $("board-note").textContent = !known ? "no published panel" : "the panel did not answer the service's last access";
  const look = publishedLook(fields);
  setLamp(0, look.lamps[0]);
  setLamp(1, look.lamps[1]);
  setBar(look.bar, look.barText);
  showButton(look.pressed, look.held);
}

// ---- Receiving ----

function remember(board) {
  if (!board || !board.attached) return;
  const last = window.panelHistory[window.panelHistory.length - 1];
  const entry = { t: Date.now(), lamps: board.lamps.slice(), lit: board.lit, button: board.button };
  if (last && JSON.stringify([last.lamps, last.lit, last.button]) ===
      JSON.stringify([entry.lamps, entry.lit, entry.button])) return;
  window.panelHistory.push(entry);
  if (window.panelHistory.length > 2000) window.panelHistory.splice(0, 1000);
}

function draw() {
  if (!state) return;
  const demo = state.mode === "demo";
  document.body.dataset.mode = state.mode;
  $("title").textContent = demo ? "on a simulated front panel" : "front panel as the device publishes it";
  for (const id of ["database", "commands", "log"]) $(id).hidden = !demo;
  $("published").hidden = demo;
  $("button").disabled = !demo;
  $("button-help").hidden = !demo;
  if (demo) {
    if (state.board) drawBoard(state.board);
    if (state.database) drawDatabase(state.database);
    if (state.commands) drawCommands(state.commands);
    if (state.serviceLog) drawLog(state.serviceLog);
    for (const element of document.querySelectorAll(".needs-logger")) element.disabled = !state.loggingControl;
  } else if (state.device) {
    drawPublished(state.device);
  }
}

// "live" once the first state is drawn, not when the stream opens: until
// then the page shows nothing of the panel, and its button is not yet
// known to be the demo's.
function receive(received) {
  state = received;
  remember(state.board);
  draw();
}

// ---- Sending ----

function post(path) {
  return fetch(path, { method: "POST", headers: { "X-Panel-Control": "1" } }).then(async (response) => {
    if (!response.ok) throw new Error((await response.text()).trim() || response.statusText);
  });
}

let pressed = false;
function press(down) {
  if (down === pressed || !state || state.mode !== "demo") return;
  pressed = down;
  $("button").dataset.pressed = down; // at once; the board confirms
  post("/button?state=" + (down ? "press" : "release")).catch((error) => {
    $("control-result").textContent = "button: " + error.message;
  });
}

function wireButton() {
  const button = $("button");
  button.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    button.setPointerCapture(event.pointerId);
    press(true);
    event.preventDefault();
  });
  for (const type of ["pointerup", "pointercancel", "lostpointercapture"]) {
    button.addEventListener(type, () => press(false));
  }
  button.addEventListener("contextmenu", (event) => event.preventDefault());
  const typing = (event) => event.target instanceof HTMLInputElement;
  document.addEventListener("keydown", (event) => {
    if (event.code !== "Space" || typing(event)) return;
    event.preventDefault();
    if (!event.repeat) press(true);
  });
  document.addEventListener("keyup", (event) => {
    if (event.code !== "Space" || typing(event)) return;
    event.preventDefault();
    press(false);
  });
  // A button held while the page loses the keyboard or goes away would
  // stay down on the board.
  window.addEventListener("blur", () => press(false));
  window.addEventListener("pagehide", () => press(false));
}

function wireControls() {
  for (const control of document.querySelectorAll("[data-action]")) {
    control.addEventListener("click", () => {
      const action = control.dataset.action;
      const value = control.id === "usage-set" ? $("usage-input").value : control.dataset.value;
      const what = action + " " + value;
      post("/control?action=" + encodeURIComponent(action) + "&value=" + encodeURIComponent(value))
        .then(() => { $("control-result").textContent = what + ": done"; })
        .catch((error) => { $("control-result").textContent = what + ": " + error.message; });
    });
    // A control never keeps the focus, so that space stays the button.
    control.addEventListener("mouseup", () => control.blur());
  }
}

makeFront($("front"));
wireButton();
wireControls();
followEvents(receive);
// Ages, running times and a device's blinking move on between events.
setInterval(draw, 200);
