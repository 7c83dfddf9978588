// SPDX-License-Identifier: MIT
// The front panel page: draws what panel_web pushes (server-sent events
// on /events, the whole state each time) and sends the button and the
// controls back.  Text from outside (logs, database values) only ever
// goes into textContent.
"use strict";

const SEGMENTS = 10;
const $ = (id) => document.getElementById(id);

let state = null;
// Every change of the panel as it arrived, for anyone who wants to look
// back (the browser tests read it): {t, lamps, lit, button}.
window.panelHistory = [];

// ---- Drawing ----

function makeBar() {
  const bar = $("ledbar");
  // Segment 9 comes first: the bar fills from there.
  for (let segment = SEGMENTS - 1; segment >= 0; segment--) {
    const element = document.createElement("span");
    element.className = "segment" + (segment <= 1 ? " amber" : "");
    element.dataset.segment = segment;
    bar.appendChild(element);
  }
}

function setLamp(index, level) {
  const lamp = $("lamp" + index);
  lamp.dataset.level = level;
  lamp.classList.toggle("on", level === 1);
  $("lamp" + index + "-text").textContent = level === 1 ? "on" : level === 0 ? "off" : "not driven";
}

// `lit`: bit n set while segment n is lit.
function setBar(lit, text) {
  let count = 0;
  for (const element of $("ledbar").children) {
    const on = ((lit >> Number(element.dataset.segment)) & 1) === 1;
    element.classList.toggle("on", on);
    count += on;
  }
  $("ledbar").dataset.lit = lit;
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
    const item = document.createElement("li");
    item.textContent = "none started yet";
    list.appendChild(item);
    return;
  }
  for (const command of commands) {
    const item = document.createElement("li");
    item.dataset.command = command.command;
    item.dataset.outcome = command.outcome;
    const time = document.createElement("span");
    time.className = "time";
    time.textContent = clockTime(command.started);
    const name = document.createElement("span");
    name.className = "command";
    name.textContent = command.command + " ";
    const outcome = document.createElement("span");
    if (command.ended === 0) {
      outcome.className = "running";
      outcome.textContent = "running " + Math.max(0, running(command)) + " s";
    } else {
      outcome.className = command.outcome === "exit 0" ? "ok" : "failed";
      outcome.textContent = command.outcome + ", " + (command.ended - command.started).toFixed(1) + " s";
    }
    item.append(time, name, outcome);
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

// Blinking lines are high in even seconds, as the service drives them;
// the usage edge and the erase warning are lit in odd ones.
function evenSecond() {
  return Math.floor(Date.now() / 1000) % 2 === 0;
}

function lineLevel(value) {
  if (value === "on") return 1;
  if (value === "blinking") return evenSecond() ? 1 : 0;
  return value === "off" ? 0 : -1;
}

// Segments lit from segment 9 down, `count` of them.
function fromTop(count) {
  let lit = 0;
  for (let i = 0; i < count && i < SEGMENTS; i++) lit |= 1 << (SEGMENTS - 1 - i);
  return lit;
}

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
  setLamp(0, lineLevel(fields.line0));
  setLamp(1, lineLevel(fields.line1));
  const lit = Number(fields.ledBarLit) || 0;
  let bar = 0;
  if (fields.ledBar === "reset-warning") bar = fromTop(SEGMENTS);
  else if (fields.ledBar === "erase-warning") bar = evenSecond() ? 0 : fromTop(SEGMENTS);
  else if (fields.ledBar === "usage") {
    // While the logger is active the edge blinks in odd seconds: the last
    // lit segment goes dark, or with none lit the first one lights.
    const edge = fields.ledBarEdge === "TRUE" && !evenSecond();
    bar = fromTop(edge ? (lit > 0 ? lit - 1 : 1) : lit);
  }
  setBar(bar, text(fields.ledBar) + (fields.ledBar === "usage" ? ", " + lit + " lit" : ""));
  const held = Number(fields.buttonHeld) || 0;
  showButton(fields.button === "held", held);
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

function connect() {
  const events = new EventSource("/events");
  events.onerror = () => {
    $("connection").textContent = "connection lost, trying again\u2026";
    $("connection").className = "connection lost";
  };
  // "live" once the first state is drawn, not when the stream opens: until
  // then the page shows nothing of the panel, and its button is not yet
  // known to be the demo's.
  events.onmessage = (message) => {
    state = JSON.parse(message.data);
    remember(state.board);
    draw();
    $("connection").textContent = "live";
    $("connection").className = "connection live";
  };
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

makeBar();
wireButton();
wireControls();
connect();
// Ages, running times and a device's blinking move on between events.
setInterval(draw, 200);
