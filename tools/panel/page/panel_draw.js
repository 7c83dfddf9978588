// SPDX-License-Identifier: MIT
// Drawing a front panel: the lamps and the LED bar, and what a device's
// published panel ("frontPanel.info") shows at this moment.  Shared by
// the panel page and the fleet page.
"use strict";

const SEGMENTS = 10;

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
