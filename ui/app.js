// Tarnwick's page: the live list of captured exchanges, the detail of one, and the proxy's
// settings. One classic script, loaded last in the body. Every text that comes from a record is
// set as text (textContent, value, title), never parsed as HTML.
'use strict';

// ---- Bridge calls ---------------------------------------------------------------------------
// The shell injects `window.__shell` before any script of the page runs.

function bridge() {
  const shell = window.__shell;
  if (!shell) throw new Error('the window shell bridge is missing');
  return shell;
}

function invoke(cmd, args) {
  return bridge().invoke(cmd, args);
}

function listen(event, handler) {
  return bridge().listen(event, handler);
}

// Commands reject with their error text; the bridge itself may reject with an Error.
function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// ---- Client model ---------------------------------------------------------------------------

const MAX_ROWS = 500;
const MAX_RAW_FRAMES_SHOWN = 5000;
const RAW_ROWS_PER_DRAWING = 250; // raw-event rows appended in one animation frame
const RAW_ROWS_PER_GROUP = 100; // raw-event rows held in one element of the list

const state = {
  summaries: new Map(), // id -> ExchangeSummary, timing raised live by output deltas
  order: [], // ids of `summaries`, oldest first
  selected: null,
  detail: null, // the selected Exchange: its snapshot with the later events applied
  loading: null, // id whose snapshot is being fetched
  pending: [], // events for `loading` that arrived during the fetch
  tab: 'stream',
  filter: '',
  status: null,
};

let dirtyList = false;
let dirtyDetail = false;
let rafQueued = false;

// Counts snapshot fetches: only the latest one's reply is applied, and only its failure ends the
// fetch state.
let fetchCount = 0;

function schedule(list, detail) {
  if (list) dirtyList = true;
  if (detail) dirtyDetail = true;
  if (!rafQueued) {
    rafQueued = true;
    requestAnimationFrame(drawFrame);
  }
}

// The flags are taken before drawing, so a drawing may ask for the next frame (the Raw events
// tab's later rows), and a drawing that throws leaves none set: later drawings still happen, and a
// failed list drawing still lets the detail draw.
function drawFrame() {
  rafQueued = false;
  const list = dirtyList;
  const detail = dirtyDetail;
  dirtyList = false;
  dirtyDetail = false;
  try {
    if (list) renderList();
  } finally {
    if (detail) renderDetail();
  }
}

function isOutput(d) {
  return d.kind === 'text' || d.kind === 'reasoning' || d.kind === 'tool_start' || d.kind === 'tool_args';
}

// Unicode code points of the text of an output increment.
function outputChars(d) {
  if (d.kind !== 'text' && d.kind !== 'reasoning' && d.kind !== 'tool_args') return 0;
  const s = d.text;
  let n = s.length;
  for (let i = 0; i + 1 < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) {
      const next = s.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        n--;
        i++;
      }
    }
  }
  return n;
}

function handleEvent(ev) {
  switch (ev.type) {
    case 'cleared':
      state.summaries.clear();
      state.order = [];
      state.selected = null;
      state.detail = null;
      schedule(true, true);
      return;
    case 'started':
    case 'updated': {
      const s = ev.summary;
      if (!state.summaries.has(s.id)) {
        state.order.push(s.id);
        while (state.order.length > MAX_ROWS) state.summaries.delete(state.order.shift());
      }
      state.summaries.set(s.id, s);
      schedule(true, s.id === state.selected);
      return;
    }
    case 'frame':
    case 'delta':
      break;
    default:
      return;
  }

  if (ev.type === 'delta' && isOutput(ev.delta)) {
    const s = state.summaries.get(ev.id);
    if (s) {
      const t = s.timing;
      if (t.ttft_ms === null) t.ttft_ms = ev.t_ms;
      if (t.last_token_ms !== null && ev.t_ms > t.last_token_ms) {
        t.max_gap_ms = Math.max(t.max_gap_ms, ev.t_ms - t.last_token_ms);
      }
      t.last_token_ms = ev.t_ms;
      t.output_chars += outputChars(ev.delta);
      schedule(true, false);
    }
  }
  if (ev.id === state.loading) {
    state.pending.push(ev);
    return;
  }
  const ex = state.detail;
  if (!ex || ex.id !== ev.id || ev.seq <= ex.seq) return;
  applyToDetail(ex, ev);
  schedule(false, true);
}

// The detail's own `seq` stays the snapshot's: every event of one chunk carries the same `seq`.
function applyToDetail(ex, ev) {
  if (ev.type === 'frame') ex.frames.push(ev.frame);
  else if (ev.type === 'delta') applyDelta(ex, ev.t_ms, ev.delta);
}

function toolCall(a, index) {
  let call = a.tool_calls.find((c) => c.index === index);
  if (!call) {
    call = { index, id: null, name: null, arguments: '' };
    a.tool_calls.push(call);
  }
  return call;
}

// Folds one increment into the assembled response, as the shell's own assembly does.
function applyDelta(ex, t, d) {
  const a = ex.assembled;
  switch (d.kind) {
    case 'text':
      a.text += d.text;
      break;
    case 'reasoning':
      a.reasoning += d.text;
      break;
    case 'tool_start': {
      const call = toolCall(a, d.index);
      if (d.id !== null) call.id = d.id;
      if (d.name !== null) call.name = d.name;
      break;
    }
    case 'tool_args':
      toolCall(a, d.index).arguments += d.text;
      break;
    case 'usage':
      for (const key of Object.keys(d.usage)) {
        if (d.usage[key] !== null) a.usage[key] = d.usage[key];
      }
      break;
    case 'stop':
      a.stop_reason = d.reason;
      break;
    case 'model':
      a.model = d.model;
      break;
    case 'error':
      a.errors.push(d.message);
      break;
    default:
      break;
  }
  const chars = outputChars(d);
  if (chars > 0) {
    const last = ex.marks[ex.marks.length - 1];
    if (last && last.t_ms === t) last.chars += chars;
    else ex.marks.push({ t_ms: t, chars });
  }
}

async function select(id) {
  state.selected = id;
  state.loading = id;
  state.pending = [];
  const ticket = ++fetchCount;
  schedule(true, false);
  let reply;
  try {
    reply = await invoke('get_exchange', { id });
  } catch (e) {
    // Not shown: the detail keeps its content. The fetch is over, so this exchange's events
    // stop collecting in `pending`.
    if (ticket === fetchCount && state.loading === id) {
      state.loading = null;
      state.pending = [];
    }
    return;
  }
  // A newer fetch is under way (a second click, or a resync): its snapshot is newer, and the
  // events since it was asked for are held for it. Applying this reply would end the hold, so
  // those events would go to a detail about to be replaced and be lost.
  if (ticket !== fetchCount) return;
  if (state.selected !== id) return;
  state.loading = null;
  if (reply !== null) {
    for (const ev of state.pending) {
      if (ev.seq > reply.seq) applyToDetail(reply, ev);
    }
  }
  state.pending = [];
  state.detail = reply;
  buildDetail();
  schedule(false, true);
}

async function resync() {
  const list = await invoke('list_exchanges');
  state.summaries = new Map();
  for (const s of list) state.summaries.set(s.id, s);
  state.order = list.map((s) => s.id);
  schedule(true, false);
  if (state.selected !== null) select(state.selected);
}

// ---- Figures and formats --------------------------------------------------------------------

function ms(v) {
  if (v === null || v === undefined) return '\u2013';
  if (v >= 10000) return (v / 1000).toFixed(1) + 's';
  return Math.round(v) + 'ms';
}

function isLive(s) {
  return s.state === 'pending' || s.state === 'streaming';
}

// Mid-stream a provider may report a placeholder count, so a reported count counts only once it
// reaches the estimate from the characters seen.
function liveTokens(s) {
  if (!isLive(s)) {
    if (s.output_tokens === null || s.output_tokens === undefined) return null;
    return { n: s.output_tokens, est: s.tokens_estimated === true };
  }
  const chars = (s.timing && s.timing.output_chars) || 0;
  const estimate = chars > 0 ? Math.ceil(chars / 4) : null;
  const usage = s.usage;
  const reported = usage && usage.output_tokens !== null && usage.output_tokens !== undefined
    ? usage.output_tokens : null;
  if (reported !== null && (estimate === null || reported >= estimate)) return { n: reported, est: false };
  if (estimate === null) return null;
  return { n: estimate, est: true };
}

function tokensPerSec(s) {
  if (!isLive(s) && s.tokens_per_sec !== null && s.tokens_per_sec !== undefined) return s.tokens_per_sec;
  const tokens = liveTokens(s);
  const first = s.timing.ttft_ms;
  const last = s.timing.last_token_ms;
  if (!tokens || first === null || last === null || last - first < 1 || tokens.n < 2) return null;
  return tokens.n / ((last - first) / 1000);
}

function fmtTokens(s) {
  const tokens = liveTokens(s);
  if (!tokens) return '\u2013';
  return (tokens.est ? '~' : '') + String(tokens.n);
}

function fmtTps(s) {
  const v = tokensPerSec(s);
  return v === null ? '\u2013' : v.toFixed(1);
}

function prettyJson(text) {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch (e) {
    return text;
  }
}

// ---- Page helpers ---------------------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = text;
  return e;
}

// Writes only when the text changed, and into the element's one text node when it has one: a
// streaming output that grew at its end gets only the new part, and a figure is changed in place
// instead of replacing the node (for 500 live rows that halved the list's drawing).
function setText(node, text) {
  const old = node.textContent;
  if (old === text) return;
  const only = node.firstChild;
  if (old !== '' && text !== '' && only && only === node.lastChild && only.nodeType === Node.TEXT_NODE) {
    if (text.length > old.length && text.startsWith(old)) only.appendData(text.slice(old.length));
    else only.data = text;
  } else {
    node.textContent = text;
  }
}

// ---- Request list ---------------------------------------------------------------------------

const rows = new Map(); // id -> its table row, made once and reused

function matches(s) {
  if (state.filter === '') return true;
  const text = [s.model, s.path, s.upstream_url, s.status, s.state, s.route, s.stop_reason]
    .map((v) => (v === null || v === undefined ? '' : String(v)))
    .join(' ')
    .toLowerCase();
  return state.filter.split(/\s+/).every((word) => text.includes(word));
}

function makeRow(id) {
  const tr = document.createElement('tr');
  for (let i = 0; i < 8; i++) tr.appendChild(document.createElement('td'));
  tr.cells[2].className = 'model';
  tr.addEventListener('click', () => select(id));
  return tr;
}

function statusText(s) {
  if (s.status !== null && s.status !== undefined) return String(s.status);
  return s.state === 'error' ? 'ERR' : '\u2026';
}

function fillRow(tr, s) {
  const c = tr.cells;
  setText(c[0], String(s.id));
  if (tr.startedAt !== s.started_at) {
    tr.startedAt = s.started_at;
    setText(c[1], new Date(s.started_at).toLocaleTimeString());
  }
  setText(c[2], s.model !== null && s.model !== undefined ? s.model : s.path);
  if (c[2].title !== s.upstream_url) c[2].title = s.upstream_url;
  const status = statusText(s);
  const key = status + ' ' + s.state;
  if (c[3].dataset.v !== key) {
    c[3].dataset.v = key;
    c[3].replaceChildren(el('span', 'badge s-' + s.state, status + ' \u00b7 ' + s.state));
  }
  setText(c[4], ms(s.timing.ttft_ms));
  setText(c[5], ms(s.timing.total_ms));
  setText(c[6], fmtTokens(s));
  setText(c[7], fmtTps(s));
}

function renderList() {
  const body = $('rows');
  const shown = [];
  for (let i = state.order.length - 1; i >= 0; i--) {
    const id = state.order[i];
    const s = state.summaries.get(id);
    if (s && matches(s)) shown.push(s);
  }
  const shownIds = new Set(shown.map((s) => s.id));
  // Rows that leave go first, so that the rows that stay are never moved on their account.
  for (const [id, tr] of rows) {
    if (shownIds.has(id)) continue;
    if (tr.parentNode) tr.remove();
    if (!state.summaries.has(id)) rows.delete(id);
  }
  let prev = null;
  for (const s of shown) {
    let tr = rows.get(s.id);
    if (!tr) {
      tr = makeRow(s.id);
      rows.set(s.id, tr);
    }
    fillRow(tr, s);
    tr.classList.toggle('sel', s.id === state.selected);
    // A row in place is never moved: moving it between press and release swallows the click.
    const at = prev ? prev.nextSibling : body.firstChild;
    if (at !== tr) body.insertBefore(tr, at);
    prev = tr;
  }
  $('empty').classList.toggle('hidden', state.order.length > 0);
}

// ---- Exchange detail ------------------------------------------------------------------------

const METRICS = [
  ['status', 'status'],
  ['ttfb', 'TTFB'],
  ['ttft', 'TTFT'],
  ['total', 'total'],
  ['out', 'output tokens'],
  ['tps', 'tok/s'],
  ['gap', 'max gap'],
  ['in', 'input tokens'],
  ['cache', 'cache read'],
  ['events', 'events'],
  ['stop', 'stop reason'],
];

const TABS = [
  ['stream', 'Stream'],
  ['timeline', 'Timeline'],
  ['raw', 'Raw events'],
  ['request', 'Request'],
  ['response', 'Response'],
];

let refs = {}; // handles into the built view; a build replaces them

// The figures of the head follow the live summary when the model holds one.
function sourceOf(ex) {
  return state.summaries.get(ex.id) || ex;
}

function kvTable(pairs) {
  const table = el('table', 'kv');
  const body = document.createElement('tbody');
  for (const [key, value] of pairs) {
    const tr = document.createElement('tr');
    tr.append(el('td', null, String(key)), el('td', null, String(value)));
    body.appendChild(tr);
  }
  table.appendChild(body);
  return table;
}

function block(cls, heading, content) {
  const b = el('div', cls);
  b.append(el('h4', null, heading), content);
  return b;
}

function nearBottom(p) {
  return p.scrollHeight - p.scrollTop - p.clientHeight < 40;
}

function buildDetail() {
  const section = $('detail');
  section.replaceChildren();
  refs = {};
  const ex = state.detail;
  if (!ex) {
    section.appendChild(el('div', 'placeholder', 'Select a request'));
    return;
  }
  const head = el('div', 'd-head');
  refs.title = el('div', 'd-title');
  refs.upstream = el('div', 'd-title muted');
  refs.metrics = el('div', 'metrics');
  refs.m = {};
  for (const [key, label] of METRICS) {
    const box = el('div', 'metric');
    const value = el('b', null, '\u2013');
    box.append(value, el('span', null, label));
    refs.m[key] = value;
    refs.metrics.appendChild(box);
  }
  refs.error = el('div', 'd-error');
  head.append(refs.title, refs.upstream, refs.metrics, refs.error);

  const bar = el('div', 'tabs');
  refs.tabs = {};
  for (const [key, label] of TABS) {
    const button = el('button', key === state.tab ? 'active' : null, label);
    button.addEventListener('click', () => {
      state.tab = key;
      buildDetail();
      schedule(false, true);
    });
    refs.tabs[key] = button;
    bar.appendChild(button);
  }
  refs.pane = el('div', 'pane');
  section.append(head, bar, refs.pane);
  buildPane();
}

function buildPane() {
  const pane = refs.pane;
  const ex = state.detail;
  pane.replaceChildren();
  refs.rawCount = 0;
  refs.rawGroup = null;
  refs.rawNote = null;
  refs.respValues = null;
  switch (state.tab) {
    case 'stream':
      refs.reasoning = el('pre');
      refs.reasoningBlock = block('block reasoning', 'Reasoning', refs.reasoning);
      refs.text = el('pre');
      refs.textBlock = block('block', 'Output', refs.text);
      refs.tools = el('div');
      refs.toolsBlock = block('block', 'Tool calls', refs.tools);
      refs.streamEmpty = el('div', 'muted');
      pane.append(refs.reasoningBlock, refs.textBlock, refs.toolsBlock, refs.streamEmpty);
      break;
    case 'timeline': {
      refs.canvas = el('canvas', 'timeline');
      const legend = el('div', 'legend');
      legend.append(
        el('span', null, 'Bars: output characters per chunk over time'),
        el('span', null, '| blue line: response headers (TTFB)'),
        el('span', null, '| green line: first token (TTFT)'),
        el('span', null, '| red: longest gap'));
      pane.append(refs.canvas, legend);
      break;
    }
    case 'raw':
      refs.raw = el('div', 'frames');
      pane.appendChild(refs.raw);
      break;
    case 'request': {
      const body = el('pre', null, prettyJson(ex.request_body));
      pane.append(
        kvTable([
          ['method', ex.method],
          ['path', ex.path],
          ['route', ex.route !== null ? ex.route : '(x-upstream-base)'],
          ['upstream', ex.upstream_url],
          ['model', ex.request_model !== null ? ex.request_model : '\u2013'],
          ['stream', ex.request_stream !== null ? String(ex.request_stream) : '\u2013'],
          ['tools', ex.request_tools !== null ? String(ex.request_tools) : '0'],
        ]),
        el('h4', 'muted', 'Headers (secrets masked)'),
        kvTable(ex.request_headers),
        block('block', 'Body', body));
      break;
    }
    case 'response':
      refs.respHead = el('div');
      pane.appendChild(refs.respHead);
      break;
    default:
      break;
  }
}

function renderTools(calls, live) {
  const box = refs.tools;
  while (box.children.length < calls.length) {
    const entry = el('div', 'tool');
    const head = el('div');
    head.append(el('span', 'name'), el('span', 'muted'));
    entry.append(head, el('pre'));
    box.appendChild(entry);
  }
  calls.forEach((call, i) => {
    const entry = box.children[i];
    const [name, id] = entry.firstChild.children;
    setText(name, call.name !== null ? call.name : '(unnamed)');
    setText(id, call.id ? '  ' + call.id : '');
    const args = entry.lastChild;
    setText(args, prettyJson(call.arguments));
    args.classList.toggle('cursor', live && i === calls.length - 1);
  });
}

function renderStream(a, live) {
  refs.reasoningBlock.classList.toggle('hidden', a.reasoning === '');
  setText(refs.reasoning, a.reasoning);
  refs.textBlock.classList.toggle('hidden', a.text === '');
  setText(refs.text, a.text);
  refs.text.classList.toggle('cursor', live);
  refs.toolsBlock.classList.toggle('hidden', a.tool_calls.length === 0);
  renderTools(a.tool_calls, live);
  let note = '';
  if (a.reasoning === '' && a.text === '' && a.tool_calls.length === 0) {
    note = live ? 'Waiting for the first token\u2026' : 'No decoded output. Check the Raw events and Response tabs.';
  }
  setText(refs.streamEmpty, note);
}

// Rows are only appended: the list grows with the stream and is never redrawn from its start. A
// drawing appends at most RAW_ROWS_PER_DRAWING of them and asks for the next frame for the rest:
// 5000 rows in one drawing held the window for over a second. They are held in groups of
// RAW_ROWS_PER_GROUP: each row appended straight to a list of thousands cost layout time for
// every row already there, and a group out of view is skipped whole. The notes come after the
// last row, as the list's last element.
function renderRaw(ex) {
  const list = refs.raw;
  const total = ex.frames.length;
  const upto = Math.min(total, MAX_RAW_FRAMES_SHOWN);
  const from = refs.rawCount;
  const end = Math.min(upto, from + RAW_ROWS_PER_DRAWING);
  for (let i = from; i < end; i++) {
    if (!refs.rawGroup || refs.rawGroup.childElementCount === RAW_ROWS_PER_GROUP) {
      refs.rawGroup = el('div', 'frame-group');
      list.insertBefore(refs.rawGroup, refs.rawNote);
    }
    const frame = ex.frames[i];
    const row = el('div', 'frame');
    row.append(el('div', 't', '+' + ms(frame.t_ms)), el('pre', null, frame.raw));
    refs.rawGroup.appendChild(row);
  }
  refs.rawCount = end;
  if (end < upto) {
    schedule(false, true);
    return;
  }
  if (from < MAX_RAW_FRAMES_SHOWN && end === MAX_RAW_FRAMES_SHOWN) {
    refs.rawNote = el('div', 'muted', 'Showing the first ' + MAX_RAW_FRAMES_SHOWN + ' events.');
    list.appendChild(refs.rawNote);
  }
  if (ex.frames_dropped !== 0) {
    // The shell drops frames only after it kept 20,000, so the note is normally there already;
    // never write over a frame row.
    if (!refs.rawNote) {
      refs.rawNote = el('div', 'muted');
      list.appendChild(refs.rawNote);
    }
    setText(refs.rawNote, ex.frames_dropped + ' later events were not kept.');
  }
}

// Filled once; afterwards only the figures that follow the summary are written.
function renderResponse(ex, src) {
  const holder = refs.respHead;
  if (!refs.respValues) {
    const head = kvTable([['status', ''], ['content-type', ''], ['bytes', '']]);
    refs.respValues = Array.from(head.rows, (tr) => tr.cells[1]);
    holder.replaceChildren(head, el('h4', 'muted', 'Headers'), kvTable(ex.response_headers));
  }
  const [status, type, bytes] = refs.respValues;
  setText(status, src.status !== null && src.status !== undefined ? String(src.status) : '\u2013');
  setText(type, src.content_type !== null && src.content_type !== undefined ? src.content_type : '\u2013');
  setText(bytes, String(src.timing.bytes));
}

function renderDetail() {
  const ex = state.detail;
  if (!ex) {
    if (refs.pane || !$('detail').querySelector('.placeholder')) buildDetail();
    return;
  }
  if (!refs.pane) return;
  // Whether the reader is at the bottom is taken before this drawing changes anything.
  const pane = refs.pane;
  const follow = nearBottom(pane);
  const src = sourceOf(ex);
  const live = isLive(src);
  const a = ex.assembled;
  const t = src.timing;

  setText(refs.title, ex.method + ' ' + ex.path);
  setText(refs.upstream, '\u2192 ' + ex.upstream_url);
  const m = refs.m;
  setText(m.status, (src.status !== null && src.status !== undefined ? String(src.status) : '\u2026') + ' ' + src.state);
  setText(m.ttfb, ms(t.ttfb_ms));
  setText(m.ttft, ms(t.ttft_ms));
  setText(m.total, live ? '\u2026' : ms(t.total_ms));
  const reasoning = a.usage.reasoning_tokens;
  setText(m.out, fmtTokens(src) + (reasoning !== null && reasoning !== 0 ? ' (' + reasoning + ' reasoning)' : ''));
  setText(m.tps, fmtTps(src));
  setText(m.gap, ms(t.max_gap_ms));
  setText(m.in, a.usage.input_tokens !== null ? String(a.usage.input_tokens) : '\u2013');
  setText(m.cache, a.usage.cache_read_tokens !== null ? String(a.usage.cache_read_tokens) : '\u2013');
  setText(m.events, String(Math.max(t.events, ex.frames.length + ex.frames_dropped)));
  setText(m.stop, a.stop_reason !== null ? a.stop_reason : live ? '\u2026' : '\u2013');
  let error = '';
  if (src.error !== null && src.error !== undefined) error = src.error;
  else if (a.errors.length > 0) error = a.errors[0];
  setText(refs.error, error);

  switch (state.tab) {
    case 'stream':
      renderStream(a, live);
      break;
    case 'timeline':
      drawTimeline(ex, src);
      break;
    case 'raw':
      renderRaw(ex);
      break;
    case 'response':
      renderResponse(ex, src);
      break;
    default:
      break;
  }
  // A reader who scrolled up stays in place; one at the bottom follows the stream.
  if (follow && live) pane.scrollTop = pane.scrollHeight;
}

// ---- Timeline chart -------------------------------------------------------------------------

function css(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

function drawTimeline(ex, s) {
  const canvas = refs.canvas;
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  const ratio = window.devicePixelRatio || 1;
  // The backing store holds whole pixels: round, or a fractional size would reset it each time.
  const pxW = Math.round(w * ratio);
  const pxH = Math.round(h * ratio);
  if (canvas.width !== pxW || canvas.height !== pxH) {
    canvas.width = pxW;
    canvas.height = pxH;
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);

  const t = s.timing;
  const end = Math.max(t.total_ms || 0, t.last_token_ms || 0, t.ttfb_ms || 0, 1);
  const pw = w - 16;
  const ph = h - 32;
  const x = (v) => 8 + (v / end) * pw;
  const marks = ex.marks;
  let most = 1;
  for (const mark of marks) if (mark.chars > most) most = mark.chars;

  ctx.font = '11px system-ui';
  ctx.fillStyle = css('--muted');
  for (let i = 0; i <= 4; i++) {
    const v = (end * i) / 4;
    const label = ms(v);
    const width = ctx.measureText(label).width;
    const left = Math.max(0, Math.min(x(v) - width / 2, w - width));
    ctx.fillText(label, left, h - 6);
  }

  ctx.fillStyle = css('--accent');
  for (const mark of marks) {
    const height = Math.max(2, (mark.chars / most) * ph);
    ctx.fillRect(x(mark.t_ms) - 1, 10 + ph - height, 2, height);
  }

  ctx.lineWidth = 1.5;
  const line = (v, colour) => {
    if (v === null || v === undefined) return;
    ctx.strokeStyle = colour;
    ctx.beginPath();
    ctx.moveTo(x(v), 10);
    ctx.lineTo(x(v), 10 + ph);
    ctx.stroke();
  };
  line(t.ttfb_ms, css('--accent'));
  line(t.ttft_ms, css('--ok'));

  let gap = -Infinity;
  let after = -1;
  for (let i = 1; i < marks.length; i++) {
    const d = marks[i].t_ms - marks[i - 1].t_ms;
    if (d > gap) {
      gap = d;
      after = i;
    }
  }
  if (after > 0 && gap > 0) {
    const from = x(marks[after - 1].t_ms);
    ctx.fillStyle = css('--err') + '33';
    ctx.fillRect(from, 10, Math.max(2, x(marks[after].t_ms) - from), ph);
  }
}

// ---- Status, set-up and routes panel --------------------------------------------------------

async function refreshStatus() {
  state.status = await invoke('get_status');
  renderStatus();
}

function renderStatus() {
  const st = state.status;
  if (!st) return;
  const line = $('status');
  if (st.running) {
    line.className = 'status ok';
    line.textContent = 'Proxy listening on http://' + st.address;
  } else {
    line.className = 'status err';
    line.textContent = st.error !== null && st.error !== undefined ? st.error : 'Proxy stopped';
  }
  const port = $('port');
  if (document.activeElement !== port) port.value = String(st.config.port);
  renderSnippets();
}

const NAMED_ROUTES = ['openai', 'anthropic', 'gemini', 'ollama'];

// An IPv6 literal stands in brackets in an address, as the listener's own address already does.
function hostInUrl(host) {
  return host.includes(':') && !host.startsWith('[') ? '[' + host + ']' : host;
}

function renderSnippets() {
  const st = state.status;
  const cfg = st.config;
  const base = st.address !== null && st.address !== undefined
    ? 'http://' + st.address
    : 'http://' + hostInUrl(cfg.bind) + ':' + cfg.port;
  const lines = [
    '# OpenAI SDKs, and any OpenAI-compatible client',
    'export OPENAI_BASE_URL=' + base + '/openai/v1',
    '',
    '# Anthropic SDKs (also works for Claude Code)',
    'export ANTHROPIC_BASE_URL=' + base + '/anthropic',
    '',
    '# Google Gen AI SDK (Python)',
    'client = genai.Client(http_options={"base_url": "' + base + '/gemini"})',
    '',
    '# Ollama (native API)',
    'client = ollama.Client(host="' + base + '/ollama")',
    '',
    '# Other routes: keep the provider path after the prefix',
  ];
  for (const r of cfg.routes) {
    if (NAMED_ROUTES.includes(r.prefix)) continue;
    lines.push('#   ' + base + '/' + r.prefix + '/\u2026  \u2192  ' + r.upstream + '/\u2026');
  }
  setText($('snippets'), lines.join('\n'));
}

function renderRoutes(routes) {
  $('routes-body').replaceChildren();
  for (const r of routes) addRouteRow(r.prefix, r.upstream);
}

function addRouteRow(prefix = '', upstream = '') {
  const tr = document.createElement('tr');
  const prefixField = el('input');
  prefixField.type = 'text';
  prefixField.placeholder = 'myapi';
  prefixField.value = prefix;
  const upstreamField = el('input');
  upstreamField.type = 'text';
  upstreamField.placeholder = 'https://host:port';
  upstreamField.value = upstream;
  const remove = el('button', null, '\u2715');
  remove.title = 'Remove';
  remove.addEventListener('click', () => tr.remove());
  for (const content of [prefixField, upstreamField, remove]) {
    const td = document.createElement('td');
    td.appendChild(content);
    tr.appendChild(td);
  }
  $('routes-body').appendChild(tr);
}

// A row with only one of its two fields is sent as it is: the shell names what is wrong with it.
function collectRoutes() {
  const routes = [];
  for (const tr of $('routes-body').rows) {
    const fields = tr.querySelectorAll('input');
    const prefix = fields[0].value.trim().replace(/^\/+|\/+$/g, '');
    const upstream = fields[1].value.trim();
    if (prefix === '' && upstream === '') continue;
    routes.push({ prefix, upstream });
  }
  return routes;
}

async function routesAction(cmd, args) {
  const msg = $('routes-msg');
  try {
    const st = await invoke(cmd, args);
    state.status = st;
    renderRoutes(st.config.routes);
    renderStatus();
    msg.textContent = 'Saved.';
  } catch (e) {
    msg.textContent = errorText(e);
  }
  // Never cancelled: an earlier action's timer may empty a later message early.
  setTimeout(() => {
    msg.textContent = '';
  }, 4000);
}

function applyPort() {
  const port = Number($('port').value);
  if (!Number.isInteger(port) || port < 1 || port > 65535) return;
  invoke('set_port', { port }).then((st) => {
    state.status = st;
    renderStatus();
  }, () => {
    // A refused port change leaves the status line and the field as they were.
  });
}

// ---- Start-up -------------------------------------------------------------------------------

function wire() {
  $('filter').addEventListener('input', (e) => {
    state.filter = e.target.value.trim().toLowerCase();
    schedule(true, false);
  });
  $('clear').addEventListener('click', () => {
    invoke('clear_exchanges').catch(() => {});
  });
  $('apply-port').addEventListener('click', applyPort);
  $('toggle-setup').addEventListener('click', () => $('setup').classList.toggle('hidden'));
  $('add-route').addEventListener('click', () => addRouteRow());
  $('save-routes').addEventListener('click', () => routesAction('set_routes', { routes: collectRoutes() }));
  $('reset-routes').addEventListener('click', () => routesAction('reset_routes'));
}

async function init() {
  try {
    wire();
    window.addEventListener('resize', () => schedule(false, true));
    // Subscribed before the first list is read, so that no later change is missed.
    await listen('proxy-events', (e) => {
      for (const ev of e.payload) handleEvent(ev);
    });
    await listen('proxy-resync', () => {
      resync().catch(() => {});
    });
    await refreshStatus();
    renderRoutes(state.status.config.routes);
    if (!state.status.running) $('setup').classList.remove('hidden');
    await resync();
  } catch (e) {
    const line = $('status');
    line.className = 'status err';
    line.textContent = 'UI failed to start: ' + errorText(e);
  }
}

init();
