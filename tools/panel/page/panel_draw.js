// SPDX-License-Identifier: MIT
// Drawing a front panel: the front itself (lamps, LED bar, button), and
// what a device's published panel ("frontPanel.info") shows at this
// moment; and what the panel page and the fleet page draw alike around
// it: lists of what happened, and whether the page's event stream is live.
// Shared by the two pages.
"use strict";

const SEGMENTS = 10;

function element(tag, attributes, ...children) {
  const made = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) made.setAttribute(name, value);
  made.append(...children);
  return made;
}

// One row of the front: what it shows, its name, its state and a help line.
function frontRow(className, shown, name, stateId, help) {
  return element("div", { class: className }, shown,
    element("div", {}, element("b", {}, name), " ", element("span", { id: stateId, class: "state" }),
      element("small", {}, help)));
}

// The front into `section` (the lamps "lamp0", "lamp1", the bar "ledbar",
// the button "button" and their texts, by those ids).
function makeFront(section) {
  const lamp = (index, colour) =>
    element("span", { id: "lamp" + index, class: "lamp " + colour, "data-level": "-1", role: "img",
      "aria-label": "lamp " + index });
  const bar = element("div", { id: "ledbar", class: "ledbar", "data-lit": "", role: "img", "aria-label": "LED bar" });
  makeBar(bar);
  section.append(
    frontRow("lamp-row", lamp(0, "red"), "Lamp 0", "lamp0-text",
      "steady: network unreachable \u00b7 blinking: SD-card transfer"),
    frontRow("lamp-row", lamp(1, "green"), "Lamp 1", "lamp1-text",
      "steady: online \u00b7 blinking: VPN enabled, not connected"),
    frontRow("bar-row", bar, "LED bar", "ledbar-text",
      "storage usage in steps of 10 %; the edge blinks while logging; all ten blink from 5 s of a " +
      "button hold, all ten lit from 10 s"),
    element("div", { class: "button-row" },
      element("button", { id: "button", class: "panel-button", type: "button", "data-pressed": "false",
        disabled: "" }, "Button"),
      element("div", {}, element("div", { id: "button-state", class: "state" }, "released"),
        element("div", { id: "button-hint", class: "hint" }),
        element("small", { id: "button-help" }, "hold it with the mouse, a finger or the space key"))),
    element("p", { id: "board-note", class: "note", hidden: "" }));
}

// Ten segments into `bar`; segment 9 comes first: the bar fills from there.
function makeBar(bar) {
  for (let segment = SEGMENTS - 1; segment >= 0; segment--) {
    const element = document.createElement("span");
    element.className = "segment" + (segment <= 1 ? " amber" : "");
    element.dataset.segment = segment;
    bar.appendChild(element);
  }
}

// `level`: 1 lit, 0 dark, -1 not driven.
function drawLamp(lamp, level) {
  lamp.dataset.level = level;
  lamp.classList.toggle("on", level === 1);
}

// `lit`: bit n set while segment n is lit.  Gives the count lit.
function drawBar(bar, lit) {
  let count = 0;
  for (const element of bar.children) {
    const on = ((lit >> Number(element.dataset.segment)) & 1) === 1;
    element.classList.toggle("on", on);
    count += on;
  }
  bar.dataset.lit = lit;
  return count;
}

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

// What a published panel shows now: {lamps: [level, level], bar (lit
// bits), barText, pressed, held}.
function publishedLook(fields) {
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
  const shown = fields.ledBar === undefined || fields.ledBar === "" ? "\u2013" : fields.ledBar;
  return {
    lamps: [lineLevel(fields.line0), lineLevel(fields.line1)],
    bar: bar,
    barText: shown + (fields.ledBar === "usage" ? ", " + lit + " lit" : ""),
    pressed: fields.button === "held",
    held: Number(fields.buttonHeld) || 0,
  };
}

// ---- Around the panel ----

// An entry of a list of what happened (the helper commands, a device's
// events): its time, its name and then `rest`, each a span of its own,
// `data` in the entry's dataset.
function happenedItem(data, timeText, nameClass, nameText, ...rest) {
  const item = document.createElement("li");
  Object.assign(item.dataset, data);
  item.append(element("span", { class: "time" }, timeText), element("span", { class: nameClass }, nameText + " "),
    ...rest);
  return item;
}

// The one entry of a list with nothing in it.
function showNone(list, text) {
  const item = document.createElement("li");
  item.textContent = text;
  list.appendChild(item);
}

// Follows the page's event stream (/events): `receive` draws each event's
// data, after which "#connection" says the page is live.
function followEvents(receive) {
  const connection = document.getElementById("connection");
  const events = new EventSource("/events");
  events.onerror = () => {
    connection.textContent = "connection lost, trying again\u2026";
    connection.className = "connection lost";
  };
  events.onmessage = (message) => {
    receive(JSON.parse(message.data));
    connection.textContent = "live";
    connection.className = "connection live";
  };
}
