// Loads the page from ui/ into Debian's Chromium, under the page's own content-security policy,
// with a scripted stand-in for the shell's bridge (`window.__shell`) that replays command replies
// and event batches and records every call.
import { readFileSync, mkdirSync } from 'node:fs';
import { createHash } from 'node:crypto';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { status as defaultStatus, DEFAULT_ROUTES } from './records.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../..');
const REPO = path.resolve(UI_DIR, '..');
export const ARTIFACTS = process.env.UI_ARTIFACTS || path.join(os.tmpdir(), 'tarnwick-ui-artifacts');

export const CHROMIUM = '/usr/bin/chromium';
const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// The policy the application compiles in, read from its configuration source, plus the digest of
// app.js in script-src, as the shell composes it when it serves the page.
function pagePolicy(appJs) {
  const source = readFileSync(path.join(REPO, 'app/include/config/tarnwick/app_config.hpp'), 'utf8');
  const at = source.indexOf('content_security_policy =');
  assert.ok(at >= 0, 'app_config.hpp names no content_security_policy');
  let rest = source.slice(at + 'content_security_policy ='.length);
  let text = '';
  for (;;) {
    const m = /^\s*"((?:[^"\\]|\\.)*)"/.exec(rest);
    if (!m) break;
    text += m[1].replace(/\\(.)/g, '$1');
    rest = rest.slice(m[0].length);
  }
  assert.match(rest, /^\s*;/, 'the policy is not one run of string literals');
  assert.match(text, /connect-src/);
  const digest = createHash('sha256').update(appJs).digest('base64');
  return `${text}; script-src 'self' 'sha256-${digest}'`;
}

const TYPES = {
  '/index.html': 'text/html; charset=utf-8',
  '/app.js': 'text/javascript; charset=utf-8',
  '/style.css': 'text/css; charset=utf-8',
};

// A loopback server for the three files; anything else is refused and remembered.
export async function startServer() {
  const files = {};
  for (const name of Object.keys(TYPES)) files[name] = readFileSync(path.join(UI_DIR, name.slice(1)));
  const policy = pagePolicy(files['/app.js']);
  const strays = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? '/index.html' : url.pathname;
    if (req.method === 'GET' && files[name]) {
      res.writeHead(200, { 'content-type': TYPES[name], 'content-security-policy': policy, 'cache-control': 'no-store' });
      res.end(files[name]);
      return;
    }
    // The browser asks for an icon by itself; the page names none.
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204);
      res.end();
      return;
    }
    strays.push(req.url);
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    policy,
    strays,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Playwright lays a fresh --user-data-dir of its own for every launch (it refuses the flag in
// `args`) and removes it afterwards; no browser is downloaded.
export async function launch() {
  return chromium.launch({ executablePath: CHROMIUM, args: FLAGS, headless: true });
}

// Runs in the page before any of its scripts, like the shell's injected bridge.
function standIn(config) {
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  // Replies come back as separate tasks, as the shell's do. A message channel is not one of the
  // timers a test clock replaces.
  const channel = new MessageChannel();
  const queue = [];
  channel.port1.onmessage = () => queue.shift()();
  const later = (fn) => {
    queue.push(fn);
    channel.port2.postMessage(0);
  };
  const mock = {
    calls: [],
    answered: [],
    listeners: {},
    held: [],
    hold: config.hold,
    replies: config.replies,
    exchanges: config.exchanges,
    status: config.status,
    defaultRoutes: config.defaultRoutes,
    violations: [],
    eventId: 0,
    emit(event, payload) {
      for (const handler of this.listeners[event] || []) {
        handler({ event, id: ++this.eventId, payload: clone(payload) });
      }
    },
    answer(cmd, args) {
      const rule = this.replies[cmd];
      if (rule && 'error' in rule) return { error: rule.error };
      if (rule && 'value' in rule) return { value: rule.value };
      switch (cmd) {
        case 'get_status': return { value: this.status };
        case 'list_exchanges': return { value: this.list };
        case 'get_exchange': return { value: this.exchanges[args.id] ?? null };
        case 'clear_exchanges': return { value: null };
        case 'set_port':
          this.status = { ...this.status, address: `${this.status.config.bind}:${args.port}`, config: { ...this.status.config, port: args.port } };
          return { value: this.status };
        case 'set_routes':
          this.status = { ...this.status, config: { ...this.status.config, routes: args.routes } };
          return { value: this.status };
        case 'reset_routes':
          this.status = { ...this.status, config: { ...this.status.config, routes: this.defaultRoutes } };
          return { value: this.status };
        default: return { error: `command ${cmd} not found` };
      }
    },
    // Settles the oldest held call of `cmd` (with its scripted answer unless one is given).
    release(cmd, outcome) {
      const i = this.held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`no held ${cmd}`);
      const [h] = this.held.splice(i, 1);
      const o = outcome || this.answer(h.cmd, h.args);
      if ('error' in o) h.reject(o.error);
      else h.resolve(clone(o.value));
      this.answered.push(cmd);
    },
  };
  mock.list = config.list;
  window.__mock = mock;
  document.addEventListener('securitypolicyviolation', (e) => {
    mock.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  const shell = {
    invoke(cmd, args) {
      mock.calls.push(args === undefined ? { cmd } : { cmd, args: clone(args) });
      return new Promise((resolve, reject) => {
        if (mock.hold[cmd]) {
          mock.held.push({ cmd, args: clone(args), resolve, reject });
          return;
        }
        const o = mock.answer(cmd, args);
        later(() => {
          if ('error' in o) reject(o.error);
          else resolve(clone(o.value));
          mock.answered.push(cmd);
        });
      });
    },
    listen(event, handler) {
      mock.calls.push({ cmd: 'listen', args: event });
      return new Promise((resolve, reject) => {
        const rule = mock.replies[`listen:${event}`];
        later(() => {
          if (rule && 'error' in rule) {
            reject(rule.error);
            return;
          }
          (mock.listeners[event] ||= []).push(handler);
          resolve(() => {});
        });
      });
    },
  };
  Object.defineProperty(window, '__shell', { value: Object.freeze(shell), writable: false, configurable: false });
}

export class Ui {
  constructor(page, context, server) {
    this.page = page;
    this.context = context;
    this.server = server;
    this.errors = [];
    page.on('pageerror', (e) => this.errors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') this.errors.push(m.text());
    });
  }

  eval(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  // Waits until the page's pending animation frame, and any it requests meanwhile, has run.
  frame() {
    return this.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
  }

  // Waits until the page asks for no further animation frame: a drawing that continues over
  // several frames (the Raw events tab's rows) has finished.
  async drawn() {
    await this.page.waitForFunction(() => !rafQueued);
  }

  // Settles the replies and events already under way, then the next drawing.
  async settle() {
    await this.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await this.frame();
  }

  async emit(...batches) {
    await this.page.evaluate((bs) => {
      for (const b of bs) window.__mock.emit('proxy-events', b);
    }, batches);
  }

  async resyncEvent() {
    await this.page.evaluate(() => window.__mock.emit('proxy-resync', null));
  }

  calls(cmd) {
    return this.page.evaluate((c) => window.__mock.calls.filter((x) => !c || x.cmd === c), cmd);
  }

  hold(cmd, on = true) {
    return this.page.evaluate(([c, o]) => {
      window.__mock.hold[c] = o;
    }, [cmd, on]);
  }

  release(cmd, outcome) {
    return this.page.evaluate(([c, o]) => window.__mock.release(c, o), [cmd, outcome]);
  }

  reply(cmd, rule) {
    return this.page.evaluate(([c, r]) => {
      if (r === null) delete window.__mock.replies[c];
      else window.__mock.replies[c] = r;
    }, [cmd, rule]);
  }

  setExchange(ex) {
    return this.page.evaluate((x) => {
      window.__mock.exchanges[x.id] = x;
    }, ex);
  }

  setList(list) {
    return this.page.evaluate((l) => {
      window.__mock.list = l;
    }, list);
  }

  text(selector) {
    return this.page.locator(selector).innerText();
  }

  textContent(selector) {
    return this.page.$eval(selector, (e) => e.textContent);
  }

  // Clicks a list row by its exchange id.
  async clickRow(id) {
    await this.page.locator('#rows tr', { has: this.page.locator('td:first-child', { hasText: new RegExp(`^${id}$`) }) }).click();
  }

  rowTexts() {
    return this.page.$$eval('#rows tr', (trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));
  }

  metrics() {
    return this.page.$$eval('.metric', (boxes) => Object.fromEntries(boxes.map((b) => [b.lastChild.textContent, b.firstChild.textContent])));
  }

  async screenshot(name) {
    mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, `${name}.png`);
    await this.page.screenshot({ path: file });
    return file;
  }

  // Closes the page after checking that it broke no rule of its policy, threw nothing and asked
  // the server for nothing but its three files.
  async close() {
    const violations = await this.page.evaluate(() => (window.__mock ? window.__mock.violations : [])).catch(() => []);
    await this.context.close();
    assert.deepEqual(violations, [], 'content-security-policy violations');
    assert.deepEqual(this.errors, [], 'errors in the page');
    assert.deepEqual(this.server.strays, [], 'requests for other files');
  }
}

// Opens the page with the given shell state and waits until its start-up has finished.
export async function open(browser, server, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1280, height: 820 },
    deviceScaleFactor: opts.scale || 1,
    colorScheme: opts.colorScheme || 'light',
    locale: 'en-GB',
    timezoneId: 'UTC',
  });
  const config = {
    replies: opts.replies || {},
    hold: opts.hold || {},
    exchanges: Object.fromEntries((opts.exchanges || []).map((x) => [x.id, x])),
    list: opts.list || [],
    status: opts.status || defaultStatus(),
    defaultRoutes: DEFAULT_ROUTES,
  };
  if (opts.bridge !== false) await context.addInitScript(standIn, config);
  if (opts.init) await context.addInitScript(opts.init);
  const page = await context.newPage();
  const ui = new Ui(page, context, server);
  if (opts.clock) await page.clock.install({ time: new Date('2025-03-14T09:30:00Z') });
  await page.goto(server.url);
  if (opts.wait !== false) {
    await page.waitForFunction(() => {
      const line = document.getElementById('status').textContent;
      return line.startsWith('UI failed') || window.__mock.answered.includes('list_exchanges');
    });
    await ui.settle();
  }
  return ui;
}

// One server and one browser for a test file: started before its first test and closed after its
// last. `open` gives a fresh page (one still open at the end is closed, with its checks, before the
// browser); `page` runs a body on a fresh page and closes it whatever the body does. `started`,
// when given, runs once both are up, in the same hook.
export function pageSession(started) {
  const pages = new Set();
  const session = {
    browser: null,
    server: null,
    async open(opts) {
      const ui = await open(session.browser, session.server, opts);
      const close = ui.close.bind(ui);
      ui.close = async () => {
        pages.delete(ui);
        await close();
      };
      pages.add(ui);
      return ui;
    },
    async page(opts, body) {
      const ui = await session.open(opts);
      try {
        await body(ui);
      } finally {
        await ui.close();
      }
    },
  };
  before(async () => {
    session.server = await startServer();
    session.browser = await launch();
    if (started) await started(session);
  });
  after(async () => {
    try {
      for (const ui of [...pages]) await ui.close();
    } finally {
      await session.browser?.close();
      await session.server?.close();
    }
  });
  return session;
}
