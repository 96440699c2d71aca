// The real tarnwick in a real window under Xvfb, driven through WebKitWebDriver: each test gives it
// a configuration home of its own, and a mock provider of ours on the loopback answers its proxy.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {freePort, until, windowEnvironment, WindowSession, Xvfb} from '../support/webdriver.mjs';

const appBinary = process.env.TARNWICK_APP;
const repoDir = process.env.TARNWICK_SOURCE_DIR;
const identifier = 'dev.tarnwick.desktop';

const xvfb = new Xvfb();
const homes = [];
let mock;
let mockBase;

const pieces = ['Hel', 'lo', ', wor', 'ld ✓'];
function chunk(delta, extra = {}) {
  return `data: ${JSON.stringify({id: 'c1', object: 'chat.completion.chunk', model: 'mock-1',
                                  choices: [{index: 0, delta, finish_reason: null}], ...extra})}\n\n`;
}
const streamEvents = [
  chunk({role: 'assistant', content: ''}),
  ...pieces.map((p) => chunk({content: p})),
  `data: ${JSON.stringify({id: 'c1', object: 'chat.completion.chunk', model: 'mock-1',
                           choices: [{index: 0, delta: {}, finish_reason: 'stop'}],
                           usage: {prompt_tokens: 5, completion_tokens: 4, total_tokens: 9}})}\n\n`,
  'data: [DONE]\n\n',
];

// A streamed chat completion, one event every 40 ms, so that it spans several batches.
function serveMock(req, res) {
  req.resume();
  req.on('end', async () => {
    res.writeHead(200, {'content-type': 'text/event-stream', 'cache-control': 'no-cache'});
    for (const e of streamEvents) {
      res.write(e);
      await new Promise((r) => setTimeout(r, 40));
    }
    res.end();
  });
}

function configHome(config) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-e2e-'));
  homes.push(home);
  if (config) {
    fs.mkdirSync(path.join(home, identifier));
    fs.writeFileSync(path.join(home, identifier, 'config.json'), JSON.stringify(config, null, 2));
  }
  return home;
}

async function startApp(config) {
  const window = new WindowSession({binary: appBinary, env: windowEnvironment(xvfb.display, configHome(config))});
  await window.start();
  await until('the page', async () =>
    (await window.page('return document.readyState === "complete" && !!window.__shell;')).value);
  return window;
}

before(async () => {
  assert.ok(appBinary && fs.existsSync(appBinary), 'TARNWICK_APP names the program');
  mock = http.createServer(serveMock);
  await new Promise((r) => mock.listen(0, '127.0.0.1', r));
  mockBase = `http://127.0.0.1:${mock.address().port}`;
  await xvfb.start();
});

after(async () => {
  await xvfb.stop();
  await new Promise((r) => mock.close(r));
  for (const home of homes) fs.rmSync(home, {recursive: true, force: true});
});

test('it listens on the port of its settings file and the page gets a stream\'s events in order', async () => {
  const port = await freePort();
  const config = {bind: '127.0.0.1', port, routes: [{prefix: 'mock', upstream: mockBase}]};
  const window = await startApp(config);
  try {
    const status = await window.invoke('get_status');
    assert.deepEqual(status, {value: {running: true, address: `127.0.0.1:${port}`, error: null, config}});
    assert.deepEqual(await window.page(`
      window.batches = [];
      await window.__shell.listen('proxy-events', (e) => window.batches.push(e.payload));
      return true;`), {value: true});

    const res = await fetch(`http://127.0.0.1:${port}/mock/v1/chat/completions`, {
      method: 'POST',
      headers: {'content-type': 'application/json', authorization: 'Bearer sk-e2e-secret-1234'},
      body: JSON.stringify({model: 'mock-1', stream: true, messages: [{role: 'user', content: 'hi'}]}),
    });
    assert.equal(res.status, 200);
    assert.equal(await res.text(), streamEvents.join(''), 'the stream is relayed unchanged');

    const isDone = (e) => e.type === 'updated' && e.summary.state === 'done';
    const batches = (await until('the end of the exchange in the page', async () => {
      const got = (await window.page('return window.batches;')).value;
      return got.flat().some(isDone) && got;
    }));
    assert.ok(batches.length > 1, 'a stream of 200 ms arrives in several batches');
    for (const batch of batches) assert.ok(Array.isArray(batch) && batch.length > 0);
    const events = batches.flat();
    assert.equal(events[0].type, 'started');
    const id = events[0].summary.id;
    assert.equal(events[0].summary.state, 'pending');
    assert.ok(isDone(events.at(-1)), 'the end comes last');
    assert.ok(events.every((e) => (e.summary ? e.summary.id : e.id) === id));
    const steps = events.filter((e) => e.type === 'frame' || e.type === 'delta').map((e) => e.seq);
    assert.deepEqual(steps, [...steps].sort((a, b) => a - b), 'frames and deltas in step order');
    const frames = events.filter((e) => e.type === 'frame').map((e) => e.frame.raw);
    assert.deepEqual(frames, streamEvents.map((e) => e.slice(0, -2)), 'one frame per event');
    const text = events.filter((e) => e.type === 'delta' && e.delta.kind === 'text')
        .map((e) => e.delta.text).join('');
    assert.equal(text, pieces.join(''));

    const exchange = (await window.invoke('get_exchange', {id})).value;
    assert.equal(exchange.state, 'done');
    assert.equal(exchange.assembled.text, pieces.join(''));
    assert.equal(exchange.assembled.stop_reason, 'stop');
    assert.equal(exchange.seq, Math.max(...steps), 'the snapshot holds every step the page saw');
    const auth = exchange.request_headers.find(([name]) => name === 'authorization');
    assert.equal(auth[1], '••••1234', 'the secret is masked');
    const rows = (await window.invoke('list_exchanges')).value;
    assert.deepEqual(rows.map((r) => [r.id, r.state]), [[id, 'done']]);
  } finally {
    await window.stop();
  }
});

test('a port held by another listener leaves the window working with the failure in the status', async () => {
  const blocker = net.createServer();
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  const {port} = blocker.address();
  const config = {bind: '127.0.0.1', port, routes: []};
  const window = await startApp(config);
  try {
    assert.deepEqual((await window.invoke('get_status')).value, {
      running: false, address: null,
      error: `Could not listen on 127.0.0.1:${port}: Address already in use (os error 98)`, config,
    });
    assert.deepEqual(await window.invoke('list_exchanges'), {value: []});
    // The user picks another port from the window.
    const free = await freePort();
    const moved = (await window.invoke('set_port', {port: free})).value;
    assert.equal(moved.running, true);
    assert.equal(moved.address, `127.0.0.1:${free}`);
    assert.equal(moved.error, null);
    const saved = JSON.parse(fs.readFileSync(path.join(homes.at(-1), identifier, 'config.json'), 'utf8'));
    assert.equal(saved.port, free);
  } finally {
    await window.stop();
    await new Promise((r) => blocker.close(r));
  }
});

// The command builds and starts the release preset's program: it is tested from that build, where
// it has nothing left to build.
const releaseBinary = repoDir && path.join(repoDir, 'build', 'release', 'app', 'tarnwick');
const fromRelease = appBinary && releaseBinary && path.resolve(appBinary) === path.resolve(releaseBinary);

test('the README\'s run command serves the proxy without a display',
     {skip: !fromRelease && 'run from the release preset\'s build'}, async () => {
  const port = await freePort();
  const home = configHome({bind: '127.0.0.1', port, routes: [{prefix: 'mock', upstream: mockBase}]});
  const env = windowEnvironment('', home);
  delete env.DISPLAY;
  const run = spawn('bash', [path.join(repoDir, 'scripts', 'run')],
                    {env, detached: true, stdio: ['ignore', 'pipe', 'pipe']});
  let output = '';
  run.stdout.on('data', (d) => { output += d; });
  run.stderr.on('data', (d) => { output += d; });
  try {
    const reply = await until('the proxy', async () => {
      const r = await fetch(`http://127.0.0.1:${port}/nowhere`);
      return r.status === 404 && await r.json();
    }, 120000);
    assert.equal(reply.error.type, 'tarnwick');
    assert.match(reply.error.message, /\/mock -> http:\/\/127\.0\.0\.1:/);
    assert.match(output, /Xvfb/);
    const res = await fetch(`http://127.0.0.1:${port}/mock/v1/chat/completions`, {method: 'POST', body: '{}'});
    assert.equal(await res.text(), streamEvents.join(''));
  } finally {
    const ended = new Promise((r) => run.once('exit', r));
    process.kill(-run.pid, 'SIGTERM');
    await ended;
  }
});
