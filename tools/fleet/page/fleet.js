// SPDX-License-Identifier: MIT
// The fleet page: every device fleet_web has heard of, from its event
// stream (/events: everything first, then batches of what changed), each
// drawn small in the grid with panel_draw.js, one opened large with its
// recent events.  Text from outside (serials, fields, events) only ever
// goes into textContent.
"use strict";

const $ = (id) => document.getElementById(id);
const DAY = 86400;
const EVENTS_KEPT = 50;

// serial -> {serial, online, panel, time, changed, events, card, flags, look}
const devices = new Map();
let opened = null;
const filters = new Set();
// For the browser tests and the frame-time bench: batches drawn.
window.fleetBatches = 0;

// ---- What a device's state says (docs/fleet.md, "fleet_web") ----

function isErase(event) {
  return event.event === "erase" || event.event === "factory-reset";
}

function flagsOf(device, now) {
  const panel = device.panel;
  const usage = panel.usage !== undefined ? Number(panel.usage) >= 90 : Number(panel.ledBarLit) >= 9;
  return {
    offline: device.online !== "1",
    // Lamp 0 steady: no transfer running and the reachability level 0.
    unreachable: panel.line0 === "on",
    // Lamp 1 blinking: reachable, the VPN enabled and not connected.
    vpnDown: panel.line1 === "blinking",
    storage: panel.ledBar === "usage" && usage,
    erased: device.events.some((event) => isErase(event) && event.time >= now - DAY),
  };
}

function matches(device) {
  for (const name of filters) if (!device.flags[name]) return false;
  return true;
}

// Drawn again at each second only when something of it blinks.
function blinks(panel) {
  return panel.line0 === "blinking" || panel.line1 === "blinking" || panel.ledBarEdge === "TRUE" ||
    panel.ledBar === "erase-warning";
}

function age(unixSeconds, now) {
  if (!unixSeconds) return "";
  const seconds = Math.max(0, Math.floor(now - unixSeconds));
  if (seconds < 60) return seconds + " s ago";
  if (seconds < 3600) return Math.floor(seconds / 60) + " min ago";
  if (seconds < 2 * DAY) return Math.floor(seconds / 3600) + " h ago";
  return Math.floor(seconds / DAY) + " d ago";
}

function clockTime(unixSeconds) {
  const date = new Date(unixSeconds * 1000);
  return date.toLocaleDateString([], { month: "2-digit", day: "2-digit" }) + " " +
    date.toLocaleTimeString([], { hour12: false });
}

// ---- The grid ----

function makeCard(serial) {
  const card = document.createElement("div");
  card.className = "device";
  card.dataset.serial = serial;
  card.tabIndex = 0;
  const name = document.createElement("span");
  name.className = "serial";
  name.textContent = serial;
  const lamp0 = document.createElement("span");
  lamp0.className = "lamp red";
  const lamp1 = document.createElement("span");
  lamp1.className = "lamp green";
  const bar = document.createElement("span");
  bar.className = "ledbar";
  makeBar(bar);
  const presence = document.createElement("span");
  presence.className = "presence";
  const changed = document.createElement("span");
  changed.className = "age";
  card.append(name, lamp0, lamp1, bar, presence, changed);
  card.addEventListener("click", () => open(serial));
  card.addEventListener("keydown", (event) => { if (event.key === "Enter") open(serial); });
  return { card, lamp0, lamp1, bar, presence, changed, shownAge: "" };
}

function drawLook(device) {
  const look = publishedLook(device.panel);
  const key = look.lamps.join() + "/" + look.bar;
  if (key === device.look) return;
  device.look = key;
  drawLamp(device.card.lamp0, look.lamps[0]);
  drawLamp(device.card.lamp1, look.lamps[1]);
  drawBar(device.card.bar, look.bar);
}

function drawAge(device, now) {
  const text = age(device.changed, now);
  if (text === device.card.shownAge) return;
  device.card.shownAge = text;
  device.card.changed.textContent = text;
}

function drawCard(device, now) {
  const card = device.card;
  card.card.dataset.online = device.online;
  card.presence.textContent = device.online === "1" ? "online" : device.online === "0" ? "offline" : "not heard";
  device.look = null;
  drawLook(device);
  drawAge(device, now);
}

function refilter(device) {
  device.card.card.hidden = !matches(device);
}

function drawCounts() {
  const counts = { offline: 0, unreachable: 0, vpnDown: 0, storage: 0, erased: 0 };
  let shown = 0;
  for (const device of devices.values()) {
    for (const name in counts) counts[name] += device.flags[name] ? 1 : 0;
    shown += device.card.card.hidden ? 0 : 1;
  }
  for (const input of document.querySelectorAll("[data-filter]")) {
    input.parentElement.querySelector(".count").textContent = "(" + counts[input.dataset.filter] + ")";
  }
  $("counts").textContent = devices.size + " devices" + (shown !== devices.size ? ", " + shown + " shown" : "");
}

// ---- The device opened ----

function eventText(event) {
  const parts = [];
  if (event.held !== undefined) parts.push("held " + event.held + " s");
  if (event.helper !== undefined) parts.push(String(event.helper));
  if (event.tries !== undefined) parts.push(event.tries + " tries");
  if (event.outcome !== undefined) parts.push(String(event.outcome));
  if (event.count !== undefined) parts.push(event.count + " events lost");
  return parts.join(", ");
}

function drawEvents(device) {
  const list = $("event-list");
  list.replaceChildren();
  if (device.events.length === 0) {
    showNone(list, "none received");
    return;
  }
  for (let i = device.events.length - 1; i >= 0; i--) {
    const event = device.events[i];
    const details = document.createElement("span");
    details.className = event.outcome === "failed" ? "failed" : event.outcome === "succeeded" ? "succeeded" : "";
    details.textContent = eventText(event);
    list.appendChild(happenedItem({ event: event.event, seq: event.seq }, clockTime(event.time), "name", event.event,
      details));
  }
}

function drawOpened(now) {
  if (!opened) return;
  const device = devices.get(opened);
  if (!device) return;
  const fields = device.panel;
  const known = Object.keys(fields).length > 0;
  $("opened-serial").textContent = device.serial;
  $("opened-presence").textContent = device.online === "1" ? "online" : "offline";
  $("opened-changed").textContent = "changed " + age(device.changed, now) +
    (device.time ? "; panel published " + clockTime(device.time) : "");
  $("board-note").hidden = known && fields.panelAnswered !== "FALSE";
  $("board-note").textContent = !known ? "no published panel" : "the panel did not answer the service's last access";
  const look = publishedLook(fields);
  for (const index of [0, 1]) {
    drawLamp($("lamp" + index), look.lamps[index]);
    $("lamp" + index + "-text").textContent =
      look.lamps[index] === 1 ? "on" : look.lamps[index] === 0 ? "off" : "not driven";
  }
  drawBar($("ledbar"), look.bar);
  $("ledbar-text").textContent = look.barText;
  $("button").dataset.pressed = look.pressed;
  $("button-state").textContent = look.pressed ? "pressed, held " + look.held + " s" : "released";
}

function open(serial) {
  if (opened && devices.has(opened)) devices.get(opened).card.card.dataset.selected = "false";
  opened = serial;
  const device = devices.get(serial);
  $("opened").hidden = !device;
  if (!device) return;
  device.card.card.dataset.selected = "true";
  drawEvents(device);
  drawOpened(Date.now() / 1000);
  if (location.hash !== "#" + encodeURIComponent(serial)) history.replaceState(null, "", "#" + encodeURIComponent(serial));
}

function close() {
  if (opened && devices.has(opened)) devices.get(opened).card.card.dataset.selected = "false";
  opened = null;
  $("opened").hidden = true;
  history.replaceState(null, "", location.pathname);
}

// ---- Receiving ----

function addEvent(device, event) {
  const same = (kept) => kept.seq === event.seq && kept.time === event.time;
  if (device.events.some(same)) return false;
  device.events.push(event);
  device.events.sort((a, b) => (a.time !== b.time ? a.time - b.time : a.seq - b.seq));
  if (device.events.length > EVENTS_KEPT) device.events.splice(0, device.events.length - EVENTS_KEPT);
  return true;
}

function deviceFor(serial, fragment) {
  let device = devices.get(serial);
  if (!device) {
    device = { serial, online: "", panel: {}, time: 0, changed: 0, events: [], flags: {}, look: null };
    device.card = makeCard(serial);
    devices.set(serial, device);
    fragment.appendChild(device.card.card);
  }
  return device;
}

function receive(batch) {
  const now = Date.now() / 1000;
  const fragment = document.createDocumentFragment();
  const touched = new Set();
  if (batch.full) for (const device of devices.values()) device.events = [];
  for (const update of batch.devices) {
    const device = deviceFor(update.serial, fragment);
    device.online = update.online;
    device.panel = update.panel;
    device.time = update.time;
    device.changed = update.changed;
    drawCard(device, now);
    touched.add(device);
  }
  for (const event of batch.events) {
    const device = deviceFor(event.serial, fragment);
    if (addEvent(device, event)) touched.add(device);
  }
  for (const device of touched) {
    device.flags = flagsOf(device, now);
    refilter(device);
  }
  if (fragment.childNodes.length) insertSorted(fragment);
  $("broker").textContent = "broker " + batch.broker.text;
  $("broker").className = "connection " + (batch.broker.connected ? "live" : "lost");
  if (touched.size) drawCounts();
  if (opened && touched.has(devices.get(opened))) {
    drawEvents(devices.get(opened));
    drawOpened(now);
  } else if (!opened && location.hash.length > 1) {
    const wanted = decodeURIComponent(location.hash.slice(1));
    if (devices.has(wanted)) open(wanted);
  }
  window.fleetBatches++;
}

// New cards take their place by serial.
function insertSorted(fragment) {
  const grid = $("grid");
  const cards = [...grid.children, ...fragment.children];
  cards.sort((a, b) => (a.dataset.serial < b.dataset.serial ? -1 : a.dataset.serial > b.dataset.serial ? 1 : 0));
  grid.replaceChildren(...cards);
}

// Once a second, at the second's start: what blinks, the ages, and
// erases that fell out of the last day.
function everySecond() {
  const now = Date.now() / 1000;
  let refiltered = false;
  for (const device of devices.values()) {
    if (blinks(device.panel)) drawLook(device);
    drawAge(device, now);
    if (device.flags.erased && !flagsOf(device, now).erased) {
      device.flags = flagsOf(device, now);
      refilter(device);
      refiltered = true;
    }
  }
  if (refiltered) drawCounts();
  drawOpened(now);
  setTimeout(everySecond, 1000 - (Date.now() % 1000) + 5);
}

function wireFilters() {
  for (const input of document.querySelectorAll("[data-filter]")) {
    input.addEventListener("change", () => {
      if (input.checked) filters.add(input.dataset.filter);
      else filters.delete(input.dataset.filter);
      for (const device of devices.values()) refilter(device);
      drawCounts();
    });
  }
  $("close").addEventListener("click", close);
}

makeFront($("front"));
$("button-help").hidden = true;
wireFilters();
followEvents(receive);
everySecond();
