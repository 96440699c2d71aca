// The page in the real tarnwick, as a user meets it: a real window under Xvfb driven through
// WebKitWebDriver, clicks and keys through the driver, requests from this process through the
// proxy to a mock provider of ours on the loopback. Each test gives the program a configuration
// home of its own. Screenshots of the list, the detail and the set-up panel, in the light and the
// dark colour scheme, are kept in E2E_ARTIFACTS.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {freePort, until, windowEnvironment, WindowSession, Xvfb} from '../support/webdriver.mjs';

const appBinary = process.env.TARNWICK_APP;
const artifacts = process.env.E2E_ARTIFACTS || path.join(os.tmpdir(), 'tarnwick-e2e-artifacts');
const identifier = 'dev.tarnwick.desktop';

const xvfb = new Xvfb();
const homes = [];
let mock;
let mockBase;

// ---- The mock provider -------------------------------------------------------------------------

function chatChunk(model, delta, finish = null, usage = undefined) {
  const body = {id: 'chatcmpl-e2e', object: 'chat.completion.chunk', created: 1700000000, model,
                choices: [{index: 0, delta, finish_reason: finish}]};
  if (usage) body.usage = usage;
  return `data: ${JSON.stringify(body)}\n\n`;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A stream the test drives piece by piece: nothing is sent until the test says so.
class GatedStream {
  constructor(model, res) {
    this.model = model;
    this.res = res;
    this.sent = '';
    this.closed = new Promise((r) => res.once('close', r));
  }

  text(piece) {
    this.write(chatChunk(this.model, {content: piece}));
  }

  finish(usage) {
    this.write(chatChunk(this.model, {}, 'stop', usage));
    this.write('data: [DONE]\n\n');
    this.res.end();
  }

  write(event) {
    this.sent += event;
    this.res.write(event);
  }
}

const answer = [
  'The proxy sits between the client and the provider. ',
  'Every chunk is relayed at once, ',
  'and the window shows it as it arrives: ',
  'first the reasoning, then the text, ',
  'then the usage that closes the stream.',
];

// Scripted streams by model: each step waits `after` ms, then sends its event.
const scripts = {
  'mock-chat-1': () => [
    ...['The user asks how ', 'the proxy works; ', 'explain it briefly.']
        .map((t) => ({after: 30, event: {reasoning_content: t}})),
    ...answer.flatMap((sentence, i) => sentence.match(/.{1,12}/g).map((t, j) =>
        ({after: i === 2 && j === 0 ? 450 : 25, event: {content: t}}))),
    {after: 20, finish: 'stop', usage: {prompt_tokens: 412, completion_tokens: 61, total_tokens: 473,
                                         prompt_tokens_details: {cached_tokens: 256},
                                         completion_tokens_details: {reasoning_tokens: 14}}},
  ],
  'mock-tools-1': () => [
    {after: 40, event: {tool_calls: [{index: 0, id: 'call_e2e_1', type: 'function',
                                      function: {name: 'get_weather', arguments: ''}}]}},
    ...['{"city"', ': "Oslo"', ', "unit": ', '"celsius"}']
        .map((t) => ({after: 30, event: {tool_calls: [{index: 0, function: {arguments: t}}]}})),
    {after: 20, finish: 'tool_calls', usage: {prompt_tokens: 80, completion_tokens: 18, total_tokens: 98}},
  ],
  'mock-short-1': () => [
    {after: 10, event: {content: 'Short answer.'}},
    {after: 10, finish: 'stop', usage: {prompt_tokens: 9, completion_tokens: 3, total_tokens: 12}},
  ],
};

class MockProvider {
  constructor() {
    this.gated = [];
    this.waiting = [];
    this.server = http.createServer((req, res) => this.serve(req, res));
  }

  async start() {
    await new Promise((r) => this.server.listen(0, '127.0.0.1', r));
    return `http://127.0.0.1:${this.server.address().port}`;
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(r));
  }

  // The next gated stream that a request opens.
  nextGated() {
    if (this.gated.length > 0) return Promise.resolve(this.gated.shift());
    return new Promise((r) => this.waiting.push(r));
  }

  serve(req, res) {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      const model = JSON.parse(body || '{}').model || 'mock-short-1';
      if (model === 'mock-broken-1') {
        res.writeHead(500, {'content-type': 'application/json'});
        res.end(JSON.stringify({error: {message: 'The mock provider is down for maintenance.', type: 'server_error'}}));
        return;
      }
      res.writeHead(200, {'content-type': 'text/event-stream', 'cache-control': 'no-cache'});
      res.flushHeaders();
      if (model.startsWith('mock-gated')) {
        const stream = new GatedStream(model, res);
        const waiter = this.waiting.shift();
        if (waiter) waiter(stream);
        else this.gated.push(stream);
        return;
      }
      res.write(chatChunk(model, {role: 'assistant', content: ''}));
      for (const step of (scripts[model] || scripts['mock-short-1'])()) {
        await sleep(step.after);
        if (res.destroyed) return;
        res.write(step.finish ? chatChunk(model, {}, step.finish, step.usage) : chatChunk(model, step.event));
      }
      res.end('data: [DONE]\n\n');
    });
  }
}

// ---- The program and the page -------------------------------------------------------------------

function configHome(config) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-e2e-'));
  homes.push(home);
  fs.mkdirSync(path.join(home, identifier));
  fs.writeFileSync(path.join(home, identifier, 'config.json'), JSON.stringify(config, null, 2));
  return home;
}

function savedConfig(home) {
  return JSON.parse(fs.readFileSync(path.join(home, identifier, 'config.json'), 'utf8'));
}

// The program with a settings file that routes "mock" to the mock provider; `theme` names the GTK
// theme, through which WebKitGTK tells the page the colour scheme.
async function startApp({theme = 'Adwaita', routes} = {}) {
  const port = await freePort();
  const config = {bind: '127.0.0.1', port, routes: routes || [{prefix: 'mock', upstream: mockBase}]};
  const home = configHome(config);
  const window = new WindowSession({binary: appBinary,
                                    env: windowEnvironment(xvfb.display, home, {GTK_THEME: theme})});
  await window.start();
  // The page has started once the status line shows the proxy's status.
  await waitFor(window, 'the page to start', `return document.getElementById('status').className === 'status ok';`);
  return {window, port, home, config};
}

async function pageValue(window, body, ...args) {
  const reply = await window.page(body, ...args);
  if (reply.error !== undefined) throw new Error(reply.error);
  return reply.value;
}

function waitFor(window, what, body, ...args) {
  return until(what, () => pageValue(window, body, ...args));
}

// The list as the user reads it: one array of the eight cell texts per row, top first.
function listRows(window) {
  return pageValue(window, `return Array.from(document.querySelectorAll('#rows tr'),
      (tr) => Array.from(tr.cells, (td) => td.textContent));`);
}

// A row is clicked where a user clicks it: on a cell.
const rowOf = (id) => `//tbody[@id="rows"]/tr[td[1]="${id}"]/td[3]`;
const outputText = `const pre = document.querySelector('#detail .block:not(.reasoning) pre');
    return pre && {text: pre.textContent, cursor: pre.classList.contains('cursor')};`;

function metrics(window) {
  return pageValue(window, `return Object.fromEntries(Array.from(document.querySelectorAll('#detail .metric'),
      (m) => [m.querySelector('span').textContent, m.querySelector('b').textContent]));`);
}

function chat(port, model, {prefix = '/mock', headers = {}, signal} = {}) {
  return fetch(`http://127.0.0.1:${port}${prefix}/v1/chat/completions`, {
    method: 'POST',
    headers: {'content-type': 'application/json', authorization: 'Bearer sk-e2e-0000000000001234', ...headers},
    body: JSON.stringify({model, stream: true, messages: [{role: 'user', content: 'How does the proxy work?'}]}),
    signal,
  });
}

before(async () => {
  assert.ok(appBinary && fs.existsSync(appBinary), 'TARNWICK_APP names the program');
  fs.mkdirSync(artifacts, {recursive: true});
  mock = new MockProvider();
  mockBase = await mock.start();
  await xvfb.start();
});

after(async () => {
  await xvfb.stop();
  await mock.close();
  for (const home of homes) fs.rmSync(home, {recursive: true, force: true});
});

// ---- Tests ------------------------------------------------------------------------------------

test('a streamed request shows in the list, opens on a click and grows until it matches the assembled output', async () => {
  const {window, port} = await startApp();
  try {
    const reply = chat(port, 'mock-gated-1');
    const stream = await mock.nextGated();
    const pieces = ['Hel', 'lo, wor', 'ld ✓', ' and more', ' text.'];
    stream.text(pieces[0]);
    const res = await reply;
    assert.equal(res.status, 200);

    const row = await waitFor(window, 'the live row', `
        const tr = document.querySelector('#rows tr');
        return tr && tr.cells[3].textContent === '200 · streaming' && tr.cells[6].textContent !== '–' &&
            Array.from(tr.cells, (td) => td.textContent);`);
    const id = Number(row[0]);
    assert.equal(row[2], 'mock-gated-1');
    assert.equal(row[5], '–', 'no total while it streams');
    assert.equal(row[6], '~1', 'the character estimate before any usage report');

    await window.click(rowOf(id), 'xpath');
    await waitFor(window, 'the detail of the row', `
        return document.querySelector('#rows tr.sel') !== null &&
            document.querySelector('#detail .d-title')?.textContent === 'POST /mock/v1/chat/completions';`);
    const first = await waitFor(window, 'the first piece in the detail',
                                `const o = (() => { ${outputText} })(); return o && o.text !== '' && o;`);
    assert.deepEqual(first, {text: pieces[0], cursor: true});

    let sent = pieces[0];
    for (const piece of pieces.slice(1)) {
      stream.text(piece);
      sent += piece;
      const shown = await waitFor(window, `the output to grow to ${JSON.stringify(sent)}`,
                                  `const o = (() => { ${outputText} })(); return o && o.text === args[0] && o;`, sent);
      assert.equal(shown.cursor, true, 'the cursor blinks while it streams');
    }
    const live = await listRows(window);
    assert.equal(live[0][6], `~${Math.ceil([...sent].length / 4)}`, 'the list\'s estimate follows the deltas');
    assert.equal((await metrics(window))['total'], '…');

    stream.finish({prompt_tokens: 7, completion_tokens: 9, total_tokens: 16});
    assert.equal(await res.text(), stream.sent, 'the client gets the stream unchanged');
    await waitFor(window, 'the end of the exchange', `return document.querySelector('#rows tr').cells[3].textContent === '200 · done';`);

    const exchange = (await window.invoke('get_exchange', {id})).value;
    assert.equal(exchange.assembled.text, sent);
    assert.deepEqual(await waitFor(window, 'the cursor to go',
                                   `const o = (() => { ${outputText} })(); return o && !o.cursor && o;`),
                     {text: exchange.assembled.text, cursor: false});
    const m = await metrics(window);
    assert.equal(m['status'], '200 done');
    assert.equal(m['stop reason'], 'stop');
    assert.equal(m['output tokens'], '9');
    assert.equal(m['input tokens'], '7');
    assert.equal(m['events'], String(exchange.frames.length));
    const done = (await listRows(window))[0];
    assert.equal(done[6], '9', 'the reported count once it is done');
    assert.notEqual(done[5], '–');
  } finally {
    await window.stop();
  }
});

test('Clear empties the list and the detail through the real command', async () => {
  const {window, port} = await startApp();
  try {
    for (const model of ['mock-short-1', 'mock-short-1']) await (await chat(port, model)).text();
    await waitFor(window, 'two finished rows', `
        const rows = document.querySelectorAll('#rows tr');
        return rows.length === 2 && Array.from(rows).every((tr) => tr.cells[3].textContent === '200 · done');`);
    assert.equal(await pageValue(window, `return document.getElementById('empty').classList.contains('hidden');`), true);
    await window.click('#rows tr:last-child td:nth-child(3)');
    await waitFor(window, 'the detail', `return document.querySelector('#detail .d-head') !== null;`);

    await window.click('#clear');
    await waitFor(window, 'the list to empty', `
        return document.querySelectorAll('#rows tr').length === 0 &&
            !document.getElementById('empty').classList.contains('hidden') &&
            document.querySelector('#detail .placeholder')?.textContent === 'Select a request';`);
    assert.deepEqual(await window.invoke('list_exchanges'), {value: []});

    // The store goes on: the next request is the list's only row.
    await (await chat(port, 'mock-short-1')).text();
    const rows = await until('the next row', async () => {
      const r = await listRows(window);
      return r.length === 1 && r[0][3] === '200 · done' && r;
    });
    assert.equal(rows[0][0], '3', 'ids go on after a clear');
  } finally {
    await window.stop();
  }
});

test('Apply moves the proxy to the typed port; the status line, the set-up lines and the file follow', async () => {
  const {window, port, home} = await startApp();
  try {
    assert.equal(await pageValue(window, `return document.getElementById('port').value;`), String(port));
    const moved = await freePort();
    await window.type('#port', String(moved));
    await window.click('#apply-port');
    await waitFor(window, 'the status of the new port',
                  `return document.getElementById('status').textContent === args[0];`,
                  `Proxy listening on http://127.0.0.1:${moved}`);
    const snippets = await pageValue(window, `return document.getElementById('snippets').textContent;`);
    assert.ok(snippets.includes(`export OPENAI_BASE_URL=http://127.0.0.1:${moved}/openai/v1`));
    assert.equal(savedConfig(home).port, moved);

    await assert.rejects(fetch(`http://127.0.0.1:${port}/mock/v1/chat/completions`), 'the old port is closed');
    await (await chat(moved, 'mock-short-1')).text();
    await until('the request through the new port', async () => (await listRows(window)).length === 1);
  } finally {
    await window.stop();
  }
});

test('the routes editor saves, shows a refusal and resets through the real commands', async () => {
  const {window, port, home} = await startApp();
  try {
    await window.click('#toggle-setup');
    assert.equal(await pageValue(window, `return document.getElementById('setup').classList.contains('hidden');`), false);
    const editor = () => pageValue(window, `return Array.from(document.querySelectorAll('#routes-body tr'),
        (tr) => Array.from(tr.querySelectorAll('input'), (i) => i.value));`);
    assert.deepEqual(await editor(), [['mock', mockBase]]);

    // A new route, typed with slashes and blanks around its prefix.
    await window.click('#add-route');
    await window.type('#routes-body tr:last-child td:nth-child(1) input', ' /other/ ');
    await window.type('#routes-body tr:last-child td:nth-child(2) input', mockBase);
    await window.click('#save-routes');
    await waitFor(window, 'Saved.', `return document.getElementById('routes-msg').textContent === 'Saved.';`);
    const routes = [{prefix: 'mock', upstream: mockBase}, {prefix: 'other', upstream: mockBase}];
    assert.deepEqual(await editor(), routes.map((r) => [r.prefix, r.upstream]), 'the editor shows what the shell stored');
    assert.deepEqual(savedConfig(home).routes, routes);
    const snippets = await pageValue(window, `return document.getElementById('snippets').textContent;`);
    assert.ok(snippets.endsWith(`#   http://127.0.0.1:${port}/other/…  →  ${mockBase}/…`), snippets);
    // Swapped without a restart: the new prefix serves at once, on the same port.
    await (await chat(port, 'mock-short-1', {prefix: '/other'})).text();
    await until('the request through the new route', async () => (await listRows(window)).length === 1);

    // A row with a prefix and no upstream: the shell's own text, and the rows stay as typed.
    await window.click('#add-route');
    await window.type('#routes-body tr:last-child td:nth-child(1) input', 'half');
    await window.click('#save-routes');
    const refusal = (await window.invoke('set_routes', {routes: [...routes, {prefix: 'half', upstream: ''}]})).error;
    assert.ok(refusal && refusal !== 'Saved.');
    await waitFor(window, 'the refusal', `return document.getElementById('routes-msg').textContent === args[0];`, refusal);
    assert.deepEqual((await editor()).at(-1), ['half', '']);
    assert.deepEqual(savedConfig(home).routes, routes);

    await window.click('#reset-routes');
    const defaults = await until('the default routes in the editor', async () => {
      const rows = await editor();
      return rows.length === 15 && rows;
    });
    assert.deepEqual(savedConfig(home).routes.map((r) => [r.prefix, r.upstream]), defaults);
    assert.equal(await pageValue(window, `return document.getElementById('routes-msg').textContent;`), 'Saved.');
    const status = (await window.invoke('get_status')).value;
    assert.deepEqual(status.config.routes.map((r) => [r.prefix, r.upstream]), defaults);
  } finally {
    await window.stop();
  }
});

// Whether a pixel of the palette's colour is on the canvas (the bars are 2 pixels wide, so one
// column of each is the colour itself).
const canvasHasColour = `
  const canvas = document.querySelector('canvas.timeline');
  const want = getComputedStyle(document.documentElement).getPropertyValue(args[0]).trim();
  const rgb = [1, 3, 5].map((i) => parseInt(want.slice(i, i + 2), 16));
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  for (let i = 0; i < data.length; i += 4) {
    if (data[i] === rgb[0] && data[i + 1] === rgb[1] && data[i + 2] === rgb[2] && data[i + 3] === 255) return true;
  }
  return false;`;

for (const scheme of ['light', 'dark']) {
  test(`screenshots of the list, the detail and the set-up panel in the ${scheme} colour scheme`, async () => {
    const {window, port} = await startApp({theme: scheme === 'dark' ? 'Adwaita:dark' : 'Adwaita'});
    const shoot = async (name) => {
      // Two animation frames: the drawing of the last change has reached the screen.
      await pageValue(window, 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;');
      fs.writeFileSync(path.join(artifacts, `e2e-${name}-${scheme}.png`), await window.screenshot());
    };
    let open;
    try {
      assert.equal(await pageValue(window, `return matchMedia('(prefers-color-scheme: dark)').matches;`), scheme === 'dark');
      assert.equal(await pageValue(window, `return getComputedStyle(document.body).backgroundColor;`),
                   scheme === 'dark' ? 'rgb(13, 17, 23)' : 'rgb(255, 255, 255)');

      // A few exchanges of each kind: finished, a tool call, routed by header, failed, cancelled,
      // and one that is still streaming.
      await (await chat(port, 'mock-short-1')).text();
      await (await chat(port, 'mock-tools-1')).text();
      await (await chat(port, 'mock-short-1', {prefix: '', headers: {'x-upstream-base': mockBase}})).text();
      await (await chat(port, 'mock-broken-1')).text();
      const abort = new AbortController();
      const cancelled = await chat(port, 'mock-gated-cancel', {signal: abort.signal});
      const gone = await mock.nextGated();
      gone.text('Cut short');
      await waitFor(window, 'the row to cancel', `return document.querySelector('#rows tr')?.cells[3].textContent === '200 · streaming';`);
      abort.abort();
      await cancelled.body?.cancel().catch(() => {});
      await gone.closed;
      await (await chat(port, 'mock-chat-1')).text();
      const liveReply = chat(port, 'mock-gated-live');
      open = await mock.nextGated();
      open.text('Still ');
      await liveReply;
      open.text('streaming…');
      const rows = await until('seven rows', async () => {
        const r = await listRows(window);
        return r.length === 7 && r[0][3] === '200 · streaming' && r[1][3] === '200 · done' && r;
      });
      assert.deepEqual(rows.map((r) => r[3]), ['200 · streaming', '200 · done', '200 · cancelled',
                                               '500 · error', '200 · done', '200 · done', '200 · done']);
      await shoot('list');

      const chatId = rows[1][0];
      await window.click(rowOf(chatId), 'xpath');
      await waitFor(window, 'the stream tab', `
          const pre = document.querySelector('#detail .block:not(.reasoning) pre');
          return pre && pre.textContent === args[0] && !pre.classList.contains('cursor');`, answer.join(''));
      assert.equal(await pageValue(window, `return document.querySelector('#detail .block.reasoning pre').textContent;`),
                   'The user asks how the proxy works; explain it briefly.');
      assert.equal((await metrics(window))['output tokens'], '61 (14 reasoning)');
      await shoot('detail-stream');

      await window.click('//div[@class="tabs"]/button[text()="Timeline"]', 'xpath');
      await waitFor(window, 'the timeline\'s bars', canvasHasColour, '--accent');
      await shoot('detail-timeline');

      await window.click(rowOf(rows[5][0]), 'xpath');
      // The snapshot's arrival builds the detail anew, tab bar included: the tab is clicked after.
      await until('the tool call\'s detail', async () => (await metrics(window))['stop reason'] === 'tool_calls');
      await window.click('//div[@class="tabs"]/button[text()="Stream"]', 'xpath');
      await waitFor(window, 'the tool call', `return document.querySelector('#detail .tool .name')?.textContent === 'get_weather';`);
      await shoot('detail-tools');

      await window.click('#toggle-setup');
      await waitFor(window, 'the set-up panel', `return document.getElementById('snippets').textContent.startsWith('# OpenAI');`);
      await shoot('setup');
    } finally {
      if (open) open.finish();
      await window.stop();
    }
  });
}
