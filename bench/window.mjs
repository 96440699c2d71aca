// bench/window.mjs BUILD_DIR UPSTREAM_PORT [--quick] [--only streams|open]: the window's speed, through the real tarnwick
// in a real window under Xvfb (driven by WebKitWebDriver, as the whole-program tests drive it),
// with bench-load streaming through its proxy to bench-upstream. Run by bench/run, which prints
// the figures; each line on standard output is one scenario's figures as key=value pairs.
//
//   window-idle    the page's animation frames per second with no traffic (the peer of the rest)
//   window-N       N concurrent streams of ordinary provider traffic (a chunk every 25 ms): the
//                  events that reached the page per second, the "proxy-resync"s, the page's frames
//                  per second and its longest frame; beside them the events that the engine alone
//                  (fernmill-serve) broadcasts for the same load
//   window-open    a click on the row of an exchange of 20,000 frames: the time until its snapshot
//                  is in the page, until its detail is drawn, the animation frames in between; then
//                  a click on its Raw events tab: the time until its first rows and until all 5000
//                  are shown, and the longest frame from that click on
//   window-memory  the peak resident memory of the program and of its web process
//
// Cores: BENCH_CLIENT_CPUS pins bench-load as bench/run pins it; the program itself is not
// pinned. BENCH_WINDOW_APP names another build of the program (to compare two). Every address is
// on the loopback.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {freePort, until, windowEnvironment, WindowSession, Xvfb} from '../tests/support/webdriver.mjs';

const [bin, upstreamPort, ...flags] = process.argv.slice(2);
const quick = flags.includes('--quick');
const only = flags.includes('--only') ? flags[flags.indexOf('--only') + 1] : '';
if (!bin || !upstreamPort || !['', 'streams', 'open'].includes(only)) {
  console.error('usage: bench/window.mjs BUILD_DIR UPSTREAM_PORT [--quick] [--only streams|open]');
  process.exit(2);
}
const clientCpus = process.env.BENCH_CLIENT_CPUS;
const upstream = `http://127.0.0.1:${upstreamPort}`;
const streamEvents = quick ? 120 : 240;  // 3 or 6 s at a chunk every 25 ms
const streamCounts = [1, 50, 500];
const bigFrames = 20000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function run(command, args, {env} = {}) {
  const argv = clientCpus ? ['taskset', ['-c', clientCpus, command, ...args]] : [command, args];
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv[1], {stdio: ['ignore', 'pipe', 'pipe'], env});
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('exit', (code) => resolve({out, err, code}));
  });
}

// The load's failed requests are counted, not fatal: the figures say how many there were.
async function load(port, {connections, events, intervalUs}) {
  const {out, err, code} = await run(path.join(bin, 'bench', 'bench-load'), [
    '--port', String(port), '--prefix', '/bench', '--connections', String(connections), '--requests', '1',
    '--events', String(events), '--interval-us', String(intervalUs), '--size', '150']);
  if (code !== 0) process.stderr.write(`bench-load ended with ${code}: ${err}`);
  return Number(/errors=(\d+)/.exec(out)?.[1] ?? connections);
}

// ---- Processes ----------------------------------------------------------------------------------

function children(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) out.push({pid: Number(entry), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'))});
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function descendants(pid) {
  const all = [];
  for (const child of children(pid)) all.push(child, ...descendants(child.pid));
  return all;
}

function peakRssMb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+)/.exec(status)[1]) / 1024;
}

// The engine alone with the same load: the events it broadcasts, and its peak memory.
async function engineAlone(workload) {
  const routes = path.join(os.tmpdir(), `tarnwick-bench-routes-${process.pid}.json`);
  fs.writeFileSync(routes, JSON.stringify([{prefix: 'bench', upstream}]));
  const serve = spawn(path.join(bin, 'tests', 'fernmill-serve'), ['127.0.0.1', '0', routes, '--batch-events'],
                      {stdio: ['pipe', 'pipe', 'pipe']});
  let out = '';
  let err = '';
  serve.stdout.on('data', (d) => { out += d; });
  serve.stderr.on('data', (d) => { err += d; });
  const port = Number(await until('fernmill-serve', () => /:(\d+)\n/.exec(out)?.[1]));
  await load(port, workload);
  const rss = peakRssMb(serve.pid);
  const ended = new Promise((r) => serve.once('exit', r));
  serve.kill('SIGTERM');
  await ended;
  fs.rmSync(routes, {force: true});
  return {events: Number(/events=(\d+)/.exec(err)[1]), lagged: Number(/lagged=(\d+)/.exec(err)[1]), rss};
}

// ---- The page's side ----------------------------------------------------------------------------

async function pageValue(window, body, ...args) {
  const reply = await window.page(body, ...args);
  if (reply.error !== undefined) throw new Error(reply.error);
  return reply.value;
}

// Listens beside the page (the bridge parses each batch once for every listener) and counts the
// animation frames. `document.timeline.currentTime` is the time of the frame being drawn, the
// same in every callback of one frame.
const instrument = `
  const b = window.__bench = {events: 0, batches: 0, resyncs: 0, frames: [], recording: false};
  await window.__shell.listen('proxy-events', (e) => { b.events += e.payload.length; b.batches += 1; });
  await window.__shell.listen('proxy-resync', () => { b.resyncs += 1; });
  const tick = (t) => { if (b.recording) b.frames.push(t); requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  b.start = () => { b.events = 0; b.batches = 0; b.resyncs = 0; b.frames = []; b.recording = true; b.t0 = performance.now(); };
  b.stop = () => {
    b.recording = false;
    const elapsed = (performance.now() - b.t0) / 1000;
    let longest = 0;
    for (let i = 1; i < b.frames.length; i++) longest = Math.max(longest, b.frames[i] - b.frames[i - 1]);
    return {elapsed, events: b.events, batches: b.batches, resyncs: b.resyncs, frames: b.frames.length, longest};
  };
  return true;`;

async function measure(window, during) {
  await pageValue(window, 'window.__bench.start(); return true;');
  await during();
  return pageValue(window, 'return window.__bench.stop();');
}

// Clicks the row of `id` and follows the page: when buildDetail has replaced the section (the
// snapshot is in), and when the metrics hold their figures (the detail is drawn).
const watchOpen = `
  const b = window.__bench;
  b.open = {};
  const section = document.getElementById('detail');
  document.addEventListener('click', () => { if (b.open.click === undefined) b.open.click = performance.now(); }, true);
  const seen = new MutationObserver(() => {
    const o = b.open;
    if (o.snapshot === undefined && section.querySelector('.d-head')) {
      o.snapshot = performance.now();
      o.snapshotFrame = document.timeline.currentTime;
    }
    const value = section.querySelector('.metric b');
    if (o.snapshot !== undefined && o.drawn === undefined && value && value.textContent !== '\\u2013') {
      o.drawn = performance.now();
      o.drawnFrame = document.timeline.currentTime;
      seen.disconnect();
    }
  });
  seen.observe(section, {childList: true, subtree: true, characterData: true});
  return true;`;

const openFigures = `
  const o = window.__bench.open;
  const frames = window.__bench.frames.filter((t) => t > o.snapshotFrame && t <= o.drawnFrame).length;
  return {click_to_snapshot_ms: o.snapshot - o.click, snapshot_to_drawn_ms: o.drawn - o.snapshot,
          click_to_drawn_ms: o.drawn - o.click, frames_to_draw: frames,
          open_longest_frame_ms: longestSince(o.click)};`;

// The longest time the window went without an animation frame from \`t\` on: the frames that the
// driver's own click handling held up before the page saw the click are not the page's.
const longestSince = `
  window.longestSince = (t) => {
    let longest = 0;
    let last = t;
    for (const f of window.__bench.frames) {
      if (f <= t) continue;
      longest = Math.max(longest, f - last);
      last = f;
    }
    return longest;
  };
  return true;`;

const watchRaw = `
  const b = window.__bench;
  b.raw = {};
  document.addEventListener('click', () => { if (b.raw.click === undefined) b.raw.click = performance.now(); }, true);
  const seen = new MutationObserver(() => {
    const list = document.querySelector('#detail .frames');
    const rows = list ? list.getElementsByClassName('frame').length : 0;
    if (rows > 0 && b.raw.first === undefined) b.raw.first = performance.now();
    if (rows >= 5000 && b.raw.drawn === undefined) {
      b.raw.drawn = performance.now();
      seen.disconnect();
    }
  });
  seen.observe(document.getElementById('detail'), {childList: true, subtree: true});
  return true;`;

// ---- The run ------------------------------------------------------------------------------------

function line(scenario, figures) {
  const text = Object.entries(figures).map(([k, v]) => `${k}=${typeof v === 'number' && !Number.isInteger(v) ? v.toFixed(1) : v}`);
  console.log(`scenario=${scenario} target=tarnwick ${text.join(' ')}`);
}

const xvfb = new Xvfb();
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-bench-window-'));
let window;
try {
  await xvfb.start();
  const port = await freePort();
  fs.mkdirSync(path.join(home, 'dev.tarnwick.desktop'));
  fs.writeFileSync(path.join(home, 'dev.tarnwick.desktop', 'config.json'),
                   JSON.stringify({bind: '127.0.0.1', port, routes: [{prefix: 'bench', upstream}]}));
  const binary = process.env.BENCH_WINDOW_APP || path.join(bin, 'app', 'tarnwick');
  window = new WindowSession({binary, env: windowEnvironment(xvfb.display, home)});
  await window.start();
  await until('the page', () => pageValue(window, `return document.getElementById('status').className === 'status ok';`));
  const app = children(window.driver.pid)[0];
  await pageValue(window, instrument);
  await pageValue(window, longestSince);

  const idle = await measure(window, () => sleep(2000));
  line('window-idle', {fps: idle.frames / idle.elapsed, longest_frame_ms: idle.longest});

  for (const streams of only === 'open' ? [] : streamCounts) {
    const workload = {connections: streams, events: streamEvents, intervalUs: 25000};
    let failed = 0;
    const page = await measure(window, async () => { failed = await load(port, workload); });
    await sleep(500);  // the last batches
    const delivered = await pageValue(window, 'return window.__bench.events;');
    const engine = await engineAlone(workload);
    line(`window-${streams}`, {
      streams, failed, elapsed_s: page.elapsed, events: delivered, events_per_s: page.events / page.elapsed,
      batches: page.batches, resyncs: page.resyncs, fps: page.frames / page.elapsed, longest_frame_ms: page.longest,
      engine_events: engine.events, engine_lagged: engine.lagged, engine_rss_mb: engine.rss,
    });
    await window.invoke('clear_exchanges');
    await until('an empty list', () => pageValue(window, `return document.querySelectorAll('#rows tr').length === 0;`));
  }

  // One exchange of 20,000 kept frames, opened from its row.
  if (only !== 'streams') await openBig(window, port);

  const web = descendants(app.pid).filter((c) => c.comm.startsWith('WebKitWebProces'));
  line('window-memory', {app_rss_mb: peakRssMb(app.pid),
                         web_rss_mb: web.reduce((m, c) => Math.max(m, peakRssMb(c.pid)), 0)});
} finally {
  if (window) await window.stop();
  await xvfb.stop();
  fs.rmSync(home, {recursive: true, force: true});
}

async function openBig(window, port) {
  await load(port, {connections: 1, events: bigFrames, intervalUs: 0});
  const id = await until('the big exchange in the list', () => pageValue(window, `
      const tr = document.querySelector('#rows tr');
      return tr && tr.cells[3].textContent === '200 \\u00b7 done' && tr.cells[0].textContent;`));
  const kept = (await window.invoke('get_exchange', {id: Number(id)})).value.frames.length;
  await pageValue(window, watchOpen);
  await pageValue(window, 'window.__bench.start(); return true;');
  await window.click(`//tbody[@id="rows"]/tr[td[1]="${id}"]/td[3]`, 'xpath');
  await until('the detail drawn', () => pageValue(window, 'return window.__bench.open.drawn !== undefined;'), 60000);
  await sleep(1000);
  const open = await pageValue(window, openFigures);
  await pageValue(window, 'return window.__bench.stop();');

  await pageValue(window, watchRaw);
  await pageValue(window, 'window.__bench.start(); return true;');
  await window.click('//div[@class="tabs"]/button[text()="Raw events"]', 'xpath');
  await until('the raw events', () => pageValue(window, 'return window.__bench.raw.drawn !== undefined;'), 60000);
  await sleep(2000);
  // Shown: the first animation frame after a drawing, which comes once its layout is done. The
  // rows arrive over several frames: the first of them, and all 5000.
  const raw = await pageValue(window, `const b = window.__bench;
      const after = (t) => b.frames.find((f) => f > t) - b.raw.click;
      return {raw_first_ms: after(b.raw.first), raw_shown_ms: after(b.raw.drawn),
              raw_longest_frame_ms: longestSince(b.raw.click)};`);
  await pageValue(window, 'return window.__bench.stop();');
  line('window-open', {frames: kept, ...open, ...raw});
}
