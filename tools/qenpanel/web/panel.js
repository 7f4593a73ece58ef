// qenpanel's page: draws the project's screens from the panel's WebSocket,
// sends writes and screen changes, and edits the project.
// SPDX-License-Identifier: MIT
'use strict';

const panel = {
  ws: null,
  project: null,
  file: '',
  screen: 0,
  values: {},      // widget id -> last value message and when it came
  history: {},     // trend widget id -> [[ms, number], ...]
  line: { state: 'starting', text: '' },
  viewOnly: false,
  needToken: false,
  authorised: false,
  lang: 'en',
  req: 0,
  writeLog: [],    // every write status shown, for anyone checking the page
  results: {},     // widget id -> its last write result: state, text, when (this clock)
  alarms: { list: [], unknown: 0, shift: 0 }, // as the panel last sent them
  historyPage: 50, // alarm events asked for at a time
  editing: false,
  draft: null,
  selected: null,
  waiting: {},     // req -> callback
  projectVersion: 0,
  fileHash: '',    // of the file the project came from
  draftHash: '',   // of the file the draft came from: a save over another is asked first
  wantVersion: 0,  // a reloaded project to take into the editor once it is here
};
window.qenPanel = panel;

const $ = (id) => document.getElementById(id);
const WRITABLE = ['push', 'toggle', 'entry'];
const STALE_TICK_MS = 500;
const ADDRESS_CHECK_MS = 150;
const MAX_TREND_POINTS = 4000;
// A bit's states when the project names none: lit green, dark when off.
const STATE_DEFAULTS = { lamp: ['#43a047', '#4a525c', 'on', 'off'],
  toggle: ['#2f6fdb', '#3a414b', 'ON', 'OFF'] };

function states(w) {
  const d = STATE_DEFAULTS[w.type] || STATE_DEFAULTS.lamp;
  return { onColor: w.onColor || d[0], offColor: w.offColor || d[1],
    onText: w.onText || d[2], offText: w.offText || d[3] };
}

// Black or white, whichever reads better on the colour (WCAG's luminance).
function textOn(hex) {
  const c = [1, 3, 5].map((i) => parseInt(hex.substr(i, 2), 16) / 255)
    .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  const l = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  return (l + 0.05) / 0.05 > 1.05 / (l + 0.05) ? '#000' : '#fff';
}

function send(m) {
  if (panel.ws && panel.ws.readyState === WebSocket.OPEN) panel.ws.send(JSON.stringify(m));
}

function ask(m, done) {
  m.req = ++panel.req;
  panel.waiting[m.req] = done;
  send(m);
}

function connect() {
  const ws = new WebSocket(`ws://${location.host}/ws`);
  panel.ws = ws;
  ws.onmessage = (e) => onMessage(JSON.parse(e.data));
  ws.onclose = () => {
    panel.line = { state: 'disconnected', text: 'the panel is not reachable' };
    for (const id in panel.values) panel.values[id].msg.stale = true;
    const now = Date.now();
    for (const id in panel.history) {
      const h = panel.history[id];
      if (h.length && h[h.length - 1][1] !== null) h.push([now, null]);
    }
    drawLine();
    drawAllValues();
    // Nothing is known of the alarms without the panel: never shown as cleared.
    for (const a of panel.alarms.list) a.state = 'unknown';
    drawAlarms();
    setTimeout(connect, 2000);
  };
}

function onMessage(m) {
  switch (m.t) {
    case 'hello':
      panel.project = m.project;
      panel.projectVersion = m.projectVersion;
      panel.fileHash = m.fileHash;
      panel.file = m.file;
      panel.viewOnly = m.viewOnly;
      panel.needToken = m.needToken;
      panel.authorised = m.authorised;
      panel.lang = m.lang;
      $('lang').value = m.lang;
      $('title').textContent = m.project.title || m.file;
      document.title = `${m.project.title || m.file} – qenpanel`;
      $('mode').textContent = m.viewOnly ? 'view-only' : '';
      showHistoryState(m.history);
      // A view-only panel saves nothing, so it offers no editor.
      $('edit-toggle').hidden = m.viewOnly;
      $('auth').hidden = !(m.needToken && !m.authorised && !m.viewOnly);
      if (panel.editing && !panel.draft) leaveEditor();
      if (panel.editing && panel.wantVersion && m.projectVersion >= panel.wantVersion) takeIntoDraft();
      drawTabs();
      drawScreen();
      break;
    case 'screen':
      // The editor's tabs are its own: the panel's idea of the screen waits.
      if (panel.editing) break;
      panel.screen = m.index;
      drawTabs();
      drawScreen();
      break;
    case 'values':
      for (const v of m.list) takeValue(v);
      break;
    case 'history': {
      // The panel's clock may differ from this browser's.
      const shift = Date.now() - m.now;
      panel.history[m.id] = m.points.map((p) => [p[0] + shift, p[1]]);
      drawValue(m.id);
      break;
    }
    case 'line':
      panel.line = m;
      drawLine();
      break;
    case 'write':
      showWrite(m);
      break;
    case 'history':
      showHistoryState(m.status);
      break;
    case 'alarms':
      panel.alarms = { list: m.list, unknown: m.unknown, shift: Date.now() - m.now };
      drawAlarms();
      break;
    case 'ack':
      // Every page sees each acknowledgement once, whoever gave it.
      $('alarm-msg').textContent = `'${alarmText(m)}' acknowledged by ${m.by}`;
      break;
    case 'result':
      // Any page's write, shown on every page that shows the widget; the
      // panel's clock may differ from this browser's.
      panel.results[m.id] = { state: m.state, text: m.text, at: Date.now() - Math.max(0, m.now - m.at) };
      drawResult(m.id);
      break;
    case 'released': {
      // The panel let go of a button held too long.
      const b = document.querySelector(`.widget[data-id="${CSS.escape(m.id)}"] button.push`);
      if (b) b.classList.remove('held');
      showWrite({ id: m.id, state: 'released', text: m.text });
      break;
    }
    case 'auth':
      panel.authorised = m.ok;
      $('auth').hidden = m.ok;
      notice(m.ok ? '' : m.text || 'wrong token');
      break;
    default: {
      const done = panel.waiting[m.req];
      delete panel.waiting[m.req];
      if (done) done(m);
    }
  }
}

function notice(text) {
  $('notice').textContent = text;
  $('notice').hidden = !text;
}

function currentScreen() {
  const p = panel.editing ? panel.draft : panel.project;
  return p ? p.screens[Math.min(panel.screen, p.screens.length - 1)] : null;
}

function drawTabs() {
  const tabs = $('tabs');
  tabs.textContent = '';
  const p = panel.editing ? panel.draft : panel.project;
  p.screens.forEach((s, i) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = s.title || s.id;
    b.dataset.index = i;
    b.dataset.screen = s.id;
    if (i === panel.screen) b.classList.add('current');
    b.onclick = () => {
      panel.screen = i;
      if (!panel.editing) send({ t: 'screen', index: i });
      drawTabs();
      drawScreen();
    };
    tabs.appendChild(b);
  });
}

function drawLine() {
  const el = $('line');
  const l = panel.line;
  el.className = `line-${l.state}`;
  const words = { ok: 'line ok', errors: 'line errors', down: 'line down', resync: 'line out of step',
    lost: 'line lost', stopped: 'line stopped', starting: 'line starting', disconnected: 'panel disconnected' };
  el.textContent = (words[l.state] || l.state) + (l.text ? `: ${l.text}` : '');
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Narrower cells would cut labels and values; a screen whose columns do not
// fit the page is laid out again in as many columns as fit, in reading order.
const MIN_CELL_PX = 96;
const MIN_ROW_PX = 72;
const MAX_ROW_PX = 180;
const GRID_GAP_PX = 8;
const GRID_PAD_PX = 12;

function drawScreen() {
  const s = currentScreen();
  const grid = $('screen');
  grid.textContent = '';
  if (!s) return;
  grid.dataset.screen = s.id;
  document.body.classList.toggle('editing', panel.editing);
  for (const w of s.widgets) grid.appendChild(drawWidget(w));
  layoutScreen();
  drawAllValues();
  if (!panel.editing) for (const w of s.widgets) drawResult(w.id);
}

// Sizes the grid to the page: cells share the width, rows the height left
// under the header, growing where a widget needs more.
function layoutScreen() {
  const s = currentScreen();
  const grid = $('screen');
  if (!s) return;
  const width = grid.clientWidth - 2 * GRID_PAD_PX;
  const fit = (n) => (width - GRID_GAP_PX * (n - 1)) / n >= MIN_CELL_PX;
  // The editor keeps the project's grid: its cells are what is being placed.
  const reflow = !panel.editing && !fit(s.columns);
  const columns = reflow ? Math.max(1, Math.floor((width + GRID_GAP_PX) / (MIN_CELL_PX + GRID_GAP_PX)))
    : s.columns;
  const top = grid.getBoundingClientRect().top + window.scrollY;
  // A few pixels kept back so that rounding never brings a scroll bar.
  const free = window.innerHeight - top - 2 * GRID_PAD_PX - GRID_GAP_PX * (s.rows - 1) - 6;
  // Laid out again, the screen has more rows than the project's: they take what they need.
  const row = reflow ? MIN_ROW_PX
    : Math.round(Math.min(MAX_ROW_PX, Math.max(MIN_ROW_PX, free / s.rows)));
  grid.classList.toggle('reflowed', reflow);
  grid.style.gridTemplateColumns = `repeat(${columns}, minmax(0, 1fr))`;
  grid.style.gridTemplateRows = reflow ? '' : `repeat(${s.rows}, minmax(${row}px, auto))`;
  grid.style.gridAutoRows = `minmax(${row}px, auto)`;
  const order = [...s.widgets].sort((a, b) => a.y - b.y || a.x - b.x);
  for (const w of s.widgets) {
    const d = grid.querySelector(`.widget[data-id="${CSS.escape(w.id)}"]`);
    if (!d) continue;
    const span = Math.min(w.w || 1, columns);
    d.style.gridColumn = reflow ? `span ${span}` : `${w.x + 1} / span ${w.w || 1}`;
    d.style.gridRow = reflow ? `span ${w.h || 1}` : `${w.y + 1} / span ${w.h || 1}`;
    d.style.order = reflow ? String(order.indexOf(w)) : '';
  }
  for (const w of s.widgets) if (w.type === 'trend') drawValue(w.id);
}

function drawWidget(w) {
  const d = el('div', `widget w-${w.type}`);
  d.dataset.id = w.id;
  d.dataset.type = w.type;
  d.setAttribute('role', 'group');
  d.setAttribute('aria-label', w.label || w.id);
  // The label and the address side by side, each wrapping in its own room.
  const head = el('div', 'head');
  head.appendChild(el('span', 'label', w.label || w.id));
  head.appendChild(el('span', 'addr', w.address + (w.bit >= 0 ? `.${w.bit}` : '')));
  d.appendChild(head);
  if (panel.editing) {
    d.appendChild(el('span', 'value', w.type));
    if (w._bad) d.classList.add('bad');
    if (panel.selected === w.id) d.classList.add('selected');
    d.onpointerdown = (e) => startDrag(e, w);
    return d;
  }
  switch (w.type) {
    case 'lamp': {
      const row = el('div', 'lamp-row');
      const lamp = el('div', 'lamp');
      lamp.setAttribute('role', 'img');
      row.appendChild(lamp);
      // The state in words beside the colour: colour is never the only sign.
      row.appendChild(el('span', 'state', '–'));
      d.appendChild(row);
      break;
    }
    case 'display':
      d.appendChild(valueLine(w));
      break;
    case 'trend': {
      d.appendChild(valueLine(w));
      const c = el('canvas', 'trend');
      c.setAttribute('role', 'img');
      c.setAttribute('aria-label', `${w.label || w.id}: the last ${w.minutes || 5} min`);
      d.appendChild(c);
      break;
    }
    case 'push': {
      const b = el('button', 'push', w.label || 'push');
      b.type = 'button';
      b.setAttribute('aria-pressed', 'false');
      const release = () => {
        if (!b.classList.contains('held')) return;
        b.classList.remove('held');
        b.setAttribute('aria-pressed', 'false');
        write(w, 0);
      };
      const press = () => {
        if (b.classList.contains('held')) return;
        b.classList.add('held');
        b.setAttribute('aria-pressed', 'true');
        write(w, 1);
      };
      b.onpointerdown = (e) => {
        e.preventDefault();
        b.setPointerCapture(e.pointerId);
        press();
      };
      b.onpointerup = release;
      b.onpointercancel = release;
      b.onlostpointercapture = release;
      // Held from the keyboard as with the pointer: Space or Enter.
      const key = (e) => e.key === ' ' || e.key === 'Enter';
      b.onkeydown = (e) => {
        if (!key(e)) return;
        e.preventDefault();
        if (!e.repeat) press();
      };
      b.onkeyup = (e) => { if (key(e)) { e.preventDefault(); release(); } };
      b.onblur = release;
      d.appendChild(b);
      break;
    }
    case 'toggle': {
      const b = el('button', 'toggle', '–');
      b.type = 'button';
      b.setAttribute('aria-label', w.label || w.id);
      b.setAttribute('aria-pressed', 'mixed');
      b.onclick = () => {
        // The opposite of a value nobody knows is no value to write.
        const v = panel.values[w.id];
        if (!v || !v.msg.read || v.msg.stale) {
          showWrite({ id: w.id, state: 'refused', text: 'the value shown is not current' });
          return;
        }
        confirmWrite(w, v.msg.n ? states(w).offText : states(w).onText, () => {
          // Asked and answered: the value may have changed or gone stale meanwhile.
          const now = panel.values[w.id];
          if (!now || !now.msg.read || now.msg.stale) {
            showWrite({ id: w.id, state: 'refused', text: 'the value shown is not current' });
            return;
          }
          write(w, now.msg.n ? 0 : 1);
        });
      };
      d.appendChild(b);
      break;
    }
    case 'entry': {
      d.appendChild(valueLine(w));
      const row = el('div', 'entry-row');
      const input = el('input', 'entry-input');
      // The keyboard a touch screen brings up: digits, with a point where the
      // entry is scaled; hex needs letters and a negative limit the minus sign.
      input.inputMode = w.format === 'hex' || w.min < 0 ? 'text' : isScaled(w) ? 'decimal' : 'numeric';
      input.setAttribute('aria-label',
        `${w.label || w.id}, ${w.min} to ${w.max}${w.unit ? ` ${w.unit}` : ''}`);
      input.placeholder = `${w.min} … ${w.max}${w.unit ? ` ${w.unit}` : ''}`;
      const b = el('button', 'set', 'Set');
      b.setAttribute('aria-label', `Set ${w.label || w.id}`);
      b.type = 'button';
      const go = () => {
        const text = input.value.trim();
        const v = /^[-+]?0x[0-9a-f]+$/i.test(text) ? parseInt(text, 16) : Number(text);
        // A scaled entry takes its engineering value; the panel finds the raw step.
        if (isScaled(w) && text !== '' && Number.isFinite(v)) {
          confirmWrite(w, `${text}${w.unit ? ` ${w.unit}` : ''}`, () => write(w, v));
          return;
        }
        if (text === '' || !Number.isInteger(v)) {
          showWrite({ id: w.id, state: 'refused', text: `'${text}' is not a whole number` });
          return;
        }
        confirmWrite(w, text, () => write(w, v));
      };
      b.onclick = go;
      input.onkeydown = (e) => { if (e.key === 'Enter') go(); };
      row.appendChild(input);
      row.appendChild(b);
      d.appendChild(row);
      break;
    }
  }
  const foot = el('div', 'foot');
  foot.appendChild(el('span', 'age'));
  if (WRITABLE.includes(w.type)) {
    // Each write's result is announced as it comes.
    const status = el('span', 'status');
    status.setAttribute('role', 'status');
    foot.appendChild(status);
    foot.appendChild(el('span', 'result-age'));
  }
  d.appendChild(foot);
  return d;
}

function isScaled(w) {
  return (w.scale !== undefined && w.scale !== 1) || (w.offset !== undefined && w.offset !== 0);
}

// The value and, where the project gives one, its unit.
function valueLine(w) {
  const line = el('span', 'value-line');
  line.appendChild(el('span', 'value', '–'));
  if (w.unit) line.appendChild(el('span', 'unit', w.unit));
  return line;
}

function takeValue(v) {
  const now = Date.now();
  panel.values[v.id] = { msg: v, at: now };
  const w = findWidget(panel.project, v.id);
  if (w && w.type === 'trend') {
    const h = panel.history[v.id] || (panel.history[v.id] = []);
    // A value not current is no point of the trend: it starts a gap.
    if (v.read && !v.stale) h.push([now, v.n]);
    else if (h.length && h[h.length - 1][1] !== null) h.push([now, null]);
    const from = now - (w.minutes || 5) * 60000;
    while (h.length > MAX_TREND_POINTS || (h.length > 1 && h[1][0] < from)) h.shift();
  }
  drawValue(v.id);
}

function findWidget(p, id) {
  if (!p) return null;
  for (const s of p.screens) for (const w of s.widgets) if (w.id === id) return w;
  return null;
}

function ageText(ms) {
  if (ms < 1000) return `${ms} ms`;
  if (ms < 120000) return `${Math.floor(ms / 1000)} s`;
  return `${Math.floor(ms / 60000)} min`;
}

function drawValue(id) {
  if (panel.editing) return;
  const d = document.querySelector(`.widget[data-id="${CSS.escape(id)}"]`);
  if (!d) return;
  const w = findWidget(panel.project, id);
  const entry = panel.values[id];
  const m = entry ? entry.msg : { read: false, stale: true };
  const stale = !m.read || m.stale;
  d.classList.toggle('stale', stale);
  d.dataset.stale = stale ? '1' : '0';
  const age = d.querySelector('.age');
  d.classList.toggle('pending', !!m.pending);
  if (m.pending) age.textContent = 'pending: written, not yet read back';
  else if (!m.read) age.textContent = 'no value yet';
  else if (stale) age.textContent = `stale, ${ageText(m.age + Date.now() - entry.at)} old`;
  else age.textContent = '';
  const text = m.read ? m.text : '–';
  const value = d.querySelector('.value');
  if (value) value.textContent = text;
  const on = m.read && m.n !== 0;
  const st = states(w);
  if (w.type === 'lamp') {
    const lamp = d.querySelector('.lamp');
    lamp.classList.toggle('on', on);
    lamp.style.background = m.read ? (on ? st.onColor : st.offColor) : '';
    lamp.style.boxShadow = m.read && on && !stale ? `0 0 10px ${st.onColor}` : '';
    const words = m.read ? (on ? st.onText : st.offText) : 'no value';
    d.querySelector('.state').textContent = m.read ? words : '–';
    lamp.setAttribute('aria-label', stale && m.read ? `${words} (not current)` : words);
  }
  if (w.type === 'toggle') {
    const b = d.querySelector('button.toggle');
    b.textContent = m.read ? (on ? st.onText : st.offText) : '–';
    b.classList.toggle('on', on);
    b.setAttribute('aria-pressed', m.read ? String(on) : 'mixed');
    const colour = on ? st.onColor : st.offColor;
    b.style.background = m.read ? colour : '';
    b.style.color = m.read ? textOn(colour) : '';
  }
  if (w.type === 'trend') drawTrend(d, w);
}

function drawAllValues() {
  const s = currentScreen();
  if (s) for (const w of s.widgets) drawValue(w.id);
}

// The time axis takes the bottom of a trend; its ticks come at round steps,
// at most six of them.
const AXIS_PX = 14;
const TICK_STEPS_MS = [5e3, 10e3, 15e3, 30e3, 60e3, 120e3, 300e3, 600e3, 900e3, 1800e3];
const TREND_LINE = '#5b8def';

function clockText(t, stepMs) {
  const text = new Date(t).toTimeString().slice(0, 8);
  return stepMs < 60000 ? text : text.slice(0, 5);
}

function drawTrend(d, w) {
  const c = d.querySelector('canvas');
  const width = c.clientWidth;
  const height = c.clientHeight;
  if (width === 0 || height === 0) return;
  c.width = width;
  c.height = height;
  const g = c.getContext('2d');
  g.clearRect(0, 0, width, height);
  const plot = height - AXIS_PX;
  const now = Date.now();
  const span = (w.minutes || 5) * 60000;
  const x = (t) => width - ((now - t) / span) * width;
  const step = TICK_STEPS_MS.find((s) => span / s <= 6) || TICK_STEPS_MS[TICK_STEPS_MS.length - 1];
  g.font = '10px sans-serif';
  g.lineWidth = 1;
  const ticks = [];
  for (let t = Math.ceil((now - span) / step) * step; t <= now; t += step) {
    const px = Math.round(x(t)) + 0.5;
    g.strokeStyle = '#3a414b';
    g.beginPath();
    g.moveTo(px, 0);
    g.lineTo(px, plot);
    g.stroke();
    const label = clockText(t, step);
    const half = g.measureText(label).width / 2;
    g.fillStyle = '#a0a8b8';
    g.fillText(label, Math.min(width - 2 * half, Math.max(0, px - half)), height - 3);
    ticks.push(label);
  }
  c.dataset.ticks = ticks.join(' ');
  // A point without a value starts a gap: not polled, or not current.
  const h = panel.history[w.id] || [];
  const entry = panel.values[w.id];
  const runs = [];
  let run = null;
  for (const [t, v] of h) {
    if (v === null) {
      if (run) { run.end = t; runs.push(run); run = null; }
      continue;
    }
    if (!run) run = { points: [] };
    run.points.push([t, v]);
  }
  if (run) {
    // A current value holds until now; a stale or not yet received one ends where it came.
    const last = run.points[run.points.length - 1][0];
    run.end = entry ? (entry.msg.stale ? Math.max(last, entry.at) : now) : last;
    runs.push(run);
  }
  const gaps = [];
  for (let i = 0; i + 1 < runs.length; ++i) gaps.push([x(runs[i].end), x(runs[i + 1].points[0][0])]);
  c.dataset.gaps = JSON.stringify(gaps.map((p) => p.map(Math.round)));
  g.fillStyle = 'rgba(255, 255, 255, 0.05)';
  for (const [a, b] of gaps) g.fillRect(a, 0, b - a, plot);
  if (runs.length === 0) return;
  let lo = Infinity, hi = -Infinity;
  for (const r of runs) for (const p of r.points) { lo = Math.min(lo, p[1]); hi = Math.max(hi, p[1]); }
  if (hi === lo) { hi += 1; lo -= 1; }
  const y = (v) => plot - 4 - ((v - lo) / (hi - lo)) * (plot - 8);
  g.strokeStyle = entry && entry.msg.stale ? '#777' : TREND_LINE;
  g.lineWidth = 2;
  for (const r of runs) {
    const p = r.points;
    g.beginPath();
    g.moveTo(x(p[0][0]), y(p[0][1]));
    for (let i = 1; i < p.length; ++i) {
      g.lineTo(x(p[i][0]), y(p[i - 1][1]));
      g.lineTo(x(p[i][0]), y(p[i][1]));
    }
    g.lineTo(x(r.end), y(p[p.length - 1][1]));
    g.stroke();
  }
  g.fillStyle = '#a0a8b8';
  const unit = w.unit ? ` ${w.unit}` : '';
  g.fillText(String(hi) + unit, 2, 10);
  g.fillText(String(lo) + unit, 2, plot - 2);
}

// ---- alarms

function alarmText(a) {
  return panel.lang === 'zh' && a.textZh ? a.textZh : a.text;
}

function alarmState(a) {
  const words = { active: 'active', cleared: 'cleared', unknown: 'unknown: its value is not current' };
  const ack = !a.needsAck ? '' : a.acked ? `, acknowledged by ${a.ackedBy}` : ', not acknowledged';
  return words[a.state] + ack;
}

// The banner names the most urgent alarm; the list has them all, by
// priority and then the newest first.
function drawAlarms() {
  const list = [...panel.alarms.list].sort((a, b) => a.priority - b.priority || b.raised - a.raised);
  const unknown = panel.alarms.unknown;
  $('alarms').hidden = list.length === 0 && !unknown;
  const banner = $('alarm-banner');
  const parts = [];
  if (list.length) {
    parts.push(`${list.length} alarm${list.length > 1 ? 's' : ''}: ${alarmText(list[0])} ` +
      `(${alarmState(list[0])})`);
  }
  if (unknown) parts.push(`${unknown} alarm${unknown > 1 ? 's' : ''} unknown: their values are not current`);
  banner.textContent = parts.join(' · ');
  $('alarms').classList.toggle('unacked', list.some((a) => !a.acked));
  const ol = $('alarm-list');
  ol.textContent = '';
  for (const a of list) {
    const li = el('li', `alarm state-${a.state}${a.acked ? '' : ' unacked'}`);
    li.dataset.id = a.id;
    li.appendChild(el('span', 'prio', `P${a.priority}`));
    li.appendChild(el('span', 'time', clockText(a.raised + panel.alarms.shift, 1000)));
    li.appendChild(el('span', 'text', alarmText(a)));
    li.appendChild(el('span', 'state', alarmState(a)));
    if (a.needsAck && !a.acked) {
      const b = el('button', 'ack', 'Acknowledge');
      b.type = 'button';
      b.setAttribute('aria-label', `Acknowledge ${alarmText(a)}`);
      b.onclick = () => ask({ t: 'ack', id: a.id }, (r) => {
        // A refusal goes to this page only; an acknowledgement to every page.
        if (!r.ok) $('alarm-msg').textContent = `refused: ${r.text}`;
      });
      li.appendChild(b);
    }
    ol.appendChild(li);
  }
  layoutScreen();
}

// History that is off is said in the header, with why.
function showHistoryState(text) {
  $('history-state').textContent = text && text.startsWith('history off') ? text : '';
}

function dateText(t) {
  const d = new Date(t);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${d.toTimeString().slice(0, 8)}`;
}

// The alarm history, newest first, a page at a time; "Older" goes back.
function loadAlarmHistory(before) {
  ask({ t: 'alarmHistory', before, n: panel.historyPage }, (r) => {
    const rows = $('history-rows');
    if (!before) rows.textContent = '';
    $('history-msg').textContent = !r.on ? r.status : (!before && !r.rows.length ? 'no alarm events yet' : '');
    for (const e of r.rows) {
      const tr = el('tr', `event-${e.event}`);
      tr.dataset.id = e.id;
      for (const text of [dateText(e.at), `${e.text} (${e.alarm})`, e.event, e.by]) tr.appendChild(el('td', '', text));
      rows.appendChild(tr);
    }
    const older = $('history-older');
    older.hidden = !r.more;
    const last = r.rows[r.rows.length - 1];
    older.onclick = () => loadAlarmHistory(last.id);
  });
}

// ---- writes

// A widget that asks first writes only after "Yes".
function confirmWrite(w, what, go) {
  if (!w.confirm) { go(); return; }
  const question = typeof w.confirm === 'string' ? w.confirm : `Write ${what} to ${w.label || w.id}?`;
  confirmDialog(question, (yes) => {
    if (yes) go();
    else showWrite({ id: w.id, state: 'cancelled', text: 'not written' });
  });
}

function write(w, value) {
  const req = ++panel.req;
  showWrite({ req, id: w.id, state: 'sending' }, true);
  send({ t: 'write', req, id: w.id, value });
}

function showWrite(m, local) {
  if (!local) panel.writeLog.push({ req: m.req, id: m.id, state: m.state, text: m.text || '' });
  panel.results[m.id] = { state: m.state, text: m.text || '', at: Date.now(), req: m.req };
  drawResult(m.id);
}

// A result older than this is drawn faded: still there, no longer news.
const RESULT_FADE_MS = 30000;

function drawResult(id) {
  const r = panel.results[id];
  const d = document.querySelector(`.widget[data-id="${CSS.escape(id)}"] .status`);
  if (!d || !r) return;
  d.className = `status ${r.state}`;
  d.dataset.req = r.req === undefined ? '' : r.req;
  d.textContent = r.state === 'sending' ? '' : r.state + (r.text && r.state !== 'ok' ? `: ${r.text}` : '');
  const age = d.parentElement.querySelector('.result-age');
  const ms = Date.now() - r.at;
  age.textContent = r.state === 'sending' ? '' : ms < 1000 ? 'now' : `${ageText(ms)} ago`;
  d.classList.toggle('old', ms >= RESULT_FADE_MS);
  age.classList.toggle('old', ms >= RESULT_FADE_MS);
}

// ---- editor

function enterEditor() {
  panel.editing = true;
  panel.draft = JSON.parse(JSON.stringify(panel.project));
  panel.draftHash = panel.fileHash;
  panel.selected = null;
  $('editor').hidden = false;
  $('edit-toggle').textContent = 'Done';
  $('save-msg').textContent = '';
  showProps();
  drawTabs();
  drawScreen();
}

function leaveEditor() {
  panel.editing = false;
  panel.draft = null;
  panel.selected = null;
  $('editor').hidden = true;
  $('edit-toggle').textContent = 'Edit';
  if (panel.project) {
    panel.screen = Math.min(panel.screen, panel.project.screens.length - 1);
    send({ t: 'screen', index: panel.screen });
    drawTabs();
    drawScreen();
  }
}

// A change to the draft makes the last save's message old news.
function draftChanged() {
  $('save-msg').textContent = '';
}

function selectedWidget() {
  const s = currentScreen();
  return s ? s.widgets.find((w) => w.id === panel.selected) : null;
}

function showProps() {
  const w = selectedWidget();
  $('props').hidden = !w;
  if (!w) return;
  $('prop-id').textContent = w.id;
  $('prop-type').textContent = w.type;
  $('prop-address').value = w.address;
  $('prop-label').value = w.label || '';
  $('prop-format').value = w.format || 'dec';
  $('prop-decimals').value = w.decimals === undefined ? '' : w.decimals;
  $('prop-unit').value = w.unit || '';
  $('prop-scale').value = w.scale === undefined ? 1 : w.scale;
  $('prop-offset').value = w.offset === undefined ? 0 : w.offset;
  $('prop-bit').value = w.bit === undefined ? -1 : w.bit;
  $('prop-min').value = w.min === undefined ? 0 : w.min;
  $('prop-max').value = w.max === undefined ? 100 : w.max;
  $('prop-minutes').value = w.minutes || 5;
  for (const k of ['x', 'y', 'w', 'h']) $(`prop-${k}`).value = w[k] === undefined ? (k < 'w' ? 0 : 1) : w[k];
  for (const row of document.querySelectorAll('#props [data-for]')) {
    row.hidden = !row.dataset.for.split(' ').includes(w.type);
  }
  $('prop-msg').textContent = w._bad || '';
  $('copies-msg').textContent = '';
}

// The widget as the panel stores it: no editor-only fields.
function plainWidget(w) {
  const o = {};
  for (const k in w) if (!k.startsWith('_')) o[k] = w[k];
  return o;
}

function checkWidget(w) {
  ask({ t: 'check', widget: plainWidget(w), lang: panel.lang }, (r) => {
    w._bad = r.ok ? '' : r.text;
    if (w.id === panel.selected) {
      $('prop-msg').textContent = w._bad;
      $('prop-msg').className = r.ok ? 'msg good' : 'msg';
    }
    drawScreen();
  });
}

function readProps() {
  const w = selectedWidget();
  if (!w) return;
  w.address = $('prop-address').value.trim();
  w.label = $('prop-label').value;
  const num = (id) => Number($(id).value);
  const shows = ['display', 'trend', 'entry'].includes(w.type);
  if (shows) w.format = $('prop-format').value;
  if (w.format === 'dec') delete w.format;
  // Empty fields and the defaults stay out of the file.
  const opt = (key, id, none) => {
    const text = $(id).value.trim();
    if (shows && text !== '' && Number(text) !== none) w[key] = Number(text); else delete w[key];
  };
  opt('decimals', 'prop-decimals', undefined);
  opt('scale', 'prop-scale', 1);
  opt('offset', 'prop-offset', 0);
  if (shows && $('prop-unit').value.trim()) w.unit = $('prop-unit').value.trim(); else delete w.unit;
  if (w.type === 'toggle' && num('prop-bit') >= 0) w.bit = num('prop-bit'); else delete w.bit;
  if (w.type === 'entry') { w.min = num('prop-min'); w.max = num('prop-max'); }
  if (w.type === 'trend') w.minutes = num('prop-minutes');
  for (const k of ['x', 'y', 'w', 'h']) w[k] = num(`prop-${k}`);
  draftChanged();
  checkWidget(w);
}

function newId(type) {
  let n = 1;
  while (findWidget(panel.draft, `${type}${n}`)) ++n;
  return `${type}${n}`;
}

function freeCell(s) {
  for (let y = 0; y < s.rows; ++y) {
    for (let x = 0; x < s.columns; ++x) {
      if (!s.widgets.some((w) => x >= w.x && x < w.x + w.w && y >= w.y && y < w.y + w.h)) return [x, y];
    }
  }
  return null;
}

function addWidget(type) {
  const s = currentScreen();
  const cell = freeCell(s);
  if (!cell) { $('save-msg').textContent = 'the screen is full'; return; }
  const defaults = { lamp: 'M0', push: 'M0', toggle: 'M0', display: 'D0', trend: 'D0', entry: 'D0' };
  const w = { id: newId(type), type, address: defaults[type], x: cell[0], y: cell[1], w: 1, h: 1 };
  if (type === 'entry') { w.min = 0; w.max = 100; }
  if (type === 'trend') { w.minutes = 5; w.w = Math.min(2, s.columns - cell[0]); }
  s.widgets.push(w);
  draftChanged();
  panel.selected = w.id;
  showProps();
  checkWidget(w);
}

function moveSelected(dx, dy) {
  const w = selectedWidget();
  if (!w) return;
  w.x = Math.max(0, w.x + dx);
  w.y = Math.max(0, w.y + dy);
  showProps();
  drawScreen();
}

function startDrag(e, w) {
  panel.selected = w.id;
  showProps();
  drawScreen();
  const grid = $('screen');
  const s = currentScreen();
  const cellAt = (ev) => {
    const r = grid.getBoundingClientRect();
    return [Math.floor(((ev.clientX - r.left) / r.width) * s.columns),
      Math.floor(((ev.clientY - r.top) / r.height) * s.rows)];
  };
  const from = cellAt(e);
  const x0 = w.x, y0 = w.y;
  const up = (ev) => {
    window.removeEventListener('pointerup', up);
    const to = cellAt(ev);
    if (to[0] !== from[0] || to[1] !== from[1]) {
      w.x = Math.max(0, Math.min(s.columns - w.w, x0 + to[0] - from[0]));
      w.y = Math.max(0, Math.min(s.rows - w.h, y0 + to[1] - from[1]));
      showProps();
      drawScreen();
    }
  };
  window.addEventListener('pointerup', up);
}

function removeSelected() {
  const s = currentScreen();
  s.widgets = s.widgets.filter((w) => w.id !== panel.selected);
  draftChanged();
  panel.selected = null;
  showProps();
  drawScreen();
}

function confirmDialog(text, done) {
  $('dialog-text').textContent = text;
  $('dialog').hidden = false;
  const close = (yes) => { $('dialog').hidden = true; done(yes); };
  $('dialog-yes').onclick = () => close(true);
  $('dialog-no').onclick = () => close(false);
}

function copySelected() {
  const src = selectedWidget();
  if (!src) return;
  const s = currentScreen();
  const n = Number($('copies-n').value);
  const dx = Number($('copies-dx').value), dy = Number($('copies-dy').value);
  ask({ t: 'copies', widget: plainWidget(src), copies: n, step: Number($('copies-step').value),
    lang: panel.lang }, (r) => {
    if (!r.ok) { $('copies-msg').textContent = r.text; return; }
    const step = Number($('copies-step').value);
    const place = () => {
      const made = [];
      for (let i = 1; i <= r.addresses.length; ++i) {
        const w = JSON.parse(JSON.stringify(plainWidget(src)));
        w.address = r.addresses[i - 1];
        w.label = copyLabel(src, w.address, i, step);
        if (!w.label) delete w.label;
        w.x = src.x + i * dx;
        w.y = src.y + i * dy;
        if (w.x < 0 || w.y < 0 || w.x + w.w > s.columns || w.y + w.h > s.rows) {
          $('copies-msg').className = 'msg';
          $('copies-msg').textContent = `copy ${i} would leave the ${s.columns}x${s.rows} grid; nothing placed`;
          return;
        }
        made.push(w);
      }
      // Copies that would lie over a widget (or an earlier copy) are named, and
      // placed in free cells only if the editor is told so.
      const clash = [];
      made.forEach((w, i) => {
        const under = [...s.widgets, ...made.slice(0, i)].find((o) => overlaps(o, w));
        if (under) clash.push(`copy ${i + 1} (${w.address}) at ${w.x},${w.y} over '${under.id || `copy ${made.indexOf(under) + 1}`}'`);
      });
      const finish = (moved) => {
        for (const w of made) {
          w.id = newId(src.type);
          s.widgets.push(w);
        }
        draftChanged();
        $('copies-msg').className = 'msg good';
        $('copies-msg').textContent = `placed ${made.length}: ${r.addresses.join(' ')}` +
          (moved ? `; ${moved} moved to free cells` : '');
        drawScreen();
      };
      if (!clash.length) { finish(0); return; }
      confirmDialog(`${clash.join('; ')}. Place ${clash.length > 1 ? 'them' : 'it'} in the next free ` +
        'cells instead? (No places none.)', (yes) => {
        if (!yes) {
          $('copies-msg').className = 'msg';
          $('copies-msg').textContent = `nothing placed: ${clash.join('; ')}`;
          return;
        }
        let moved = 0;
        for (let i = 0; i < made.length; ++i) {
          // Each copy against the widgets and the copies already placed before it.
          const w = made[i];
          const taken = [...s.widgets, ...made.slice(0, i)];
          if (!taken.some((o) => overlaps(o, w))) continue;
          const cell = freeRoom(s, w, taken);
          if (!cell) {
            $('copies-msg').className = 'msg';
            $('copies-msg').textContent = `no free room for copy ${i + 1} (${w.address}); nothing placed`;
            return;
          }
          [w.x, w.y] = cell;
          ++moved;
        }
        finish(moved);
      });
    };
    if (r.prompt) confirmDialog(r.prompt, (yes) => { if (yes) place(); });
    else place();
  });
}

function overlaps(a, b) {
  return a.x < b.x + (b.w || 1) && b.x < a.x + (a.w || 1) && a.y < b.y + (b.h || 1) && b.y < a.y + (a.h || 1);
}

// The first place, in reading order, where w fits without lying over any of taken.
function freeRoom(s, w, taken) {
  for (let y = 0; y + (w.h || 1) <= s.rows; ++y) {
    for (let x = 0; x + (w.w || 1) <= s.columns; ++x) {
      const at = { x, y, w: w.w, h: w.h };
      if (!taken.some((o) => o !== w && overlaps(o, at))) return [x, y];
    }
  }
  return null;
}

// A copy's label follows its address: the source's address in the label is
// replaced by the copy's ("Running (M0)" -> "Running (M1)"), or a trailing
// number counts on by the address step ("In 0" -> "In 1"); a label without
// either gets the copy's number after it ("Pump" -> "Pump 2").
function copyLabel(src, address, i, step) {
  const label = src.label || '';
  if (!label) return '';
  const esc = src.address.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const at = new RegExp(`(^|[^0-9A-Za-z])${esc}(?![0-9A-Za-z])`);
  if (at.test(label)) return label.replace(at, (m, before) => before + address);
  const n = label.match(/^(.*?)(\d+)$/);
  if (n) return n[1] + String(Number(n[2]) + i * step);
  return `${label} ${i + 1}`;
}

function save(force) {
  const p = JSON.parse(JSON.stringify(panel.draft, (k, v) => (k.startsWith('_') ? undefined : v)));
  ask({ t: 'save', project: p, base: panel.draftHash, force: !!force }, (r) => {
    $('save-msg').className = r.ok ? 'msg good' : 'msg';
    $('save-msg').textContent = r.text;
    if (r.conflict) {
      confirmDialog(`${r.text}. Overwrite the file with this draft? (No keeps the file; ` +
        '"Reload file" shows it.)', (yes) => { if (yes) save(true); });
      return;
    }
    if (r.ok) {
      panel.draft = JSON.parse(JSON.stringify(p));
      panel.wantVersion = r.projectVersion;
      if (panel.projectVersion >= r.projectVersion) panel.draftHash = panel.fileHash;
    }
  });
}

// The project the panel now runs becomes the draft (after a reload, or the
// hash of the file after a save).
function takeIntoDraft() {
  panel.wantVersion = 0;
  panel.draftHash = panel.fileHash;
  if (panel.reloading) {
    panel.reloading = false;
    panel.draft = JSON.parse(JSON.stringify(panel.project));
    panel.selected = null;
    panel.screen = Math.min(panel.screen, panel.draft.screens.length - 1);
    showProps();
  }
}

function reload() {
  ask({ t: 'reload' }, (r) => {
    $('save-msg').className = r.ok ? 'msg good' : 'msg';
    $('save-msg').textContent = r.ok ? `reloaded ${panel.file}` : r.text;
    if (r.ok && panel.editing) {
      panel.reloading = true;
      panel.wantVersion = r.projectVersion;
      // The new project may be here already, or come right after.
      if (panel.projectVersion >= r.projectVersion) {
        takeIntoDraft();
        drawTabs();
        drawScreen();
      }
    }
  });
}

function setup() {
  $('edit-toggle').onclick = () => (panel.editing ? leaveEditor() : enterEditor());
  $('lang').onchange = () => {
    panel.lang = $('lang').value;
    send({ t: 'lang', lang: panel.lang });
    drawAlarms();
    // Every widget shown is checked again: their messages are in the language.
    const s = panel.editing ? currentScreen() : null;
    if (s) for (const w of s.widgets) checkWidget(w);
  };
  $('history-toggle').onclick = () => {
    const open = $('alarm-history').hidden;
    $('alarm-history').hidden = !open;
    $('history-toggle').setAttribute('aria-expanded', String(open));
    if (open) loadAlarmHistory(0);
    layoutScreen();
  };
  $('alarm-toggle').onclick = () => {
    const open = $('alarm-list').hidden;
    $('alarm-list').hidden = !open;
    $('alarm-toggle').setAttribute('aria-expanded', String(open));
    layoutScreen();
  };
  $('token-go').onclick = () => send({ t: 'auth', token: $('token').value });
  for (const b of document.querySelectorAll('[data-add]')) b.onclick = () => addWidget(b.dataset.add);
  for (const id of ['prop-address', 'prop-label', 'prop-format', 'prop-decimals', 'prop-unit',
    'prop-scale', 'prop-offset', 'prop-bit',
    'prop-min', 'prop-max', 'prop-minutes', 'prop-x', 'prop-y', 'prop-w', 'prop-h']) {
    $(id).onchange = readProps;
  }
  // The address is checked while it is typed, not only once the field is left.
  let typing = null;
  $('prop-address').oninput = () => {
    clearTimeout(typing);
    typing = setTimeout(readProps, ADDRESS_CHECK_MS);
  };
  $('props').onsubmit = (e) => { e.preventDefault(); readProps(); };
  $('move-left').onclick = () => moveSelected(-1, 0);
  $('move-right').onclick = () => moveSelected(1, 0);
  $('move-up').onclick = () => moveSelected(0, -1);
  $('move-down').onclick = () => moveSelected(0, 1);
  $('remove').onclick = removeSelected;
  $('copies-go').onclick = copySelected;
  $('save').onclick = () => save(false);
  $('reload').onclick = reload;
  $('discard').onclick = () => { leaveEditor(); };
  setInterval(() => {
    const s = currentScreen();
    if (!s || panel.editing) return;
    for (const w of s.widgets) {
      const v = panel.values[w.id];
      if (w.type === 'trend' || !v || !v.msg.read || v.msg.stale) drawValue(w.id);
      if (panel.results[w.id]) drawResult(w.id);
    }
  }, STALE_TICK_MS);
  window.addEventListener('resize', layoutScreen);
  connect();
}

setup();
