// The shell's window driven the way the page tests drive the application: WebKitWebDriver starts
// the test program (built on the shell, with its small test page and test commands) and talks to
// its web view. The test starts its own Xvfb on a display the server picks itself, so that it runs
// on a machine without a display and beside other window tests; loopback addresses only.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {until, windowEnvironment, WindowSession, Xvfb} from '../../../tests/support/webdriver.mjs';

const appBinary = process.env.SHELL_TEST_APP;
const pageDir = process.env.SHELL_TEST_PAGE_DIR;
const screenshotPath = process.env.SHELL_SCREENSHOT || path.join(os.tmpdir(), 'shell-window.png');
const identifier = 'dev.shelltest.desktop';
const policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
    'connect-src ipc: http://ipc.localhost';

const xvfb = new Xvfb();
let window;
let outside;             // a loopback server standing for every other address
const outsideHits = [];
let outsidePort;
let configHome;

const wd = (...a) => window.wd(...a);
const s = (route) => window.s(route);
const page = (...a) => window.page(...a);
const invoke = (cmd, args) => window.invoke(cmd, args);

before(async () => {
  assert.ok(appBinary && fs.existsSync(appBinary), 'SHELL_TEST_APP names the test program');
  outside = http.createServer((req, res) => {
    outsideHits.push(req.url);
    res.end('outside');
  });
  await new Promise((r) => outside.listen(0, '127.0.0.1', r));
  outsidePort = outside.address().port;

  configHome = fs.mkdtempSync(path.join(os.tmpdir(), 'shell-config-'));
  const display = await xvfb.start();
  window = new WindowSession({binary: appBinary, env: windowEnvironment(display, configHome)});
  await window.start();
  await until('the test page', async () => {
    const r = await page('return document.body && document.body.dataset.ready;');
    return r.value === '1' || (r.value === 'failed' && Promise.reject(new Error('bridge failed')));
  });
});

after(async () => {
  if (window) await window.stop();
  await xvfb.stop();
  await new Promise((r) => outside.close(r));
  fs.rmSync(configHome, {recursive: true, force: true});
});

test('the page shows in the window and its first call waited for set-up', async () => {
  const early = await page('return await window.testEarly;');
  assert.deepEqual(early.value, {value: {setup_runs: 1, setup_done: true}});
  const status = await page("return document.getElementById('status').textContent;");
  assert.equal(status.value, 'bridge ready');
  assert.match(await wd('GET', s('/url')), /^app:\/\/localhost\/index\.html$/);
  assert.equal(await wd('GET', s('/title')), 'Shell test page');
});

test('invoke resolves with the JSON reply', async () => {
  const value = {list: [1, 'two', null, true, {deep: [[[]]]}], text: 'ünï \u2028 "quoted" \\ </script>', n: 18446744073709};
  assert.deepEqual(await invoke('echo', {value}), {value});
  assert.deepEqual(await invoke('echo', {value: null}), {value: null});
  assert.deepEqual(await invoke('add', {a: 40, b: 2, ignored: 'x'}), {value: 42});
});

test('invoke rejects with the error text', async () => {
  assert.deepEqual(await invoke('fail', {message: 'it broke: "quoted" ünï'}),
      {error: 'it broke: "quoted" ünï'});
});

test('a command nobody handles is rejected with the not-found text', async () => {
  for (const name of ['no_such_command', 'ECHO', 'echo ', '']) {
    assert.deepEqual(await invoke(name, {}), {error: `command ${name} not found`});
  }
});

test('the argument reader rejects with its own texts', async () => {
  const cases = [
    [{a: 1}, 'invalid argument "b" for command "add": command add is missing the required key "b"'],
    [{a: -1, b: 1}, 'invalid argument "a" for command "add": expected an unsigned 64-bit integer, found the integer -1'],
    [{a: 1.5, b: 1}, 'invalid argument "a" for command "add": expected an unsigned 64-bit integer, found the number 1.5'],
    [{a: '5', b: 1}, 'invalid argument "a" for command "add": expected an unsigned 64-bit integer, found the string "5"'],
    [{a: null, b: 1}, 'invalid argument "a" for command "add": expected an unsigned 64-bit integer, found null'],
    [{a: 1, b: 65536}, 'invalid argument "b" for command "add": expected an unsigned 16-bit integer, found the integer 65536'],
    [undefined, 'invalid argument "a" for command "add": command add is missing the required key "a"'],
  ];
  for (const [args, error] of cases) {
    assert.deepEqual(await invoke('add', args), {error}, JSON.stringify(args));
  }
  const bytes = await page("return await window.__shell.invoke('add', new Uint8Array([1, 2, 3]));");
  assert.deepEqual(bytes, {error: 'invalid argument "a" for command "add": command add expected a ' +
      'value for the key "a" but the call carried a bytes payload'});
  const length = await page("return await window.__shell.invoke('bytes_length', new Uint8Array([0, 255, 7, 9]).buffer);");
  assert.deepEqual(length, {value: 4});
});

test('a resolver answers from a worker thread', async () => {
  assert.deepEqual(await invoke('resolve_later', {value: [1, 2]}),
      {value: {value: [1, 2], on_main_thread: false}});
});

test('block_on runs a task to its end from the main thread', async () => {
  assert.deepEqual(await invoke('block_on_check'), {value: 42});
});

test('managed state is looked up by type, with the shell\'s text when missing', async () => {
  assert.deepEqual(await invoke('missing_state'), {error: 'state not managed for field "state" on ' +
      'command "missing_state"; register the state with manage() before the command runs'});
});

test('a call claimed and never answered is rejected, not left waiting', async () => {
  assert.deepEqual(await invoke('drop_call'), {error: 'command drop_call ended without an answer'});
});

test('the configuration directory follows XDG_CONFIG_HOME and the identifier', async () => {
  assert.deepEqual(await invoke('config_dir'), {value: path.join(configHome, identifier)});
});

test('events emitted from a worker thread reach listen in order', async () => {
  const r = await page(`
    window.ticks = [];
    window.ticksDone = null;
    await window.__shell.listen('tick', (e) => window.ticks.push(e.payload));
    await window.__shell.listen('tick-done', (e) => { window.ticksDone = e.payload; });
    return await window.__shell.invoke('emit_from_worker', {event: 'tick', count: 200});`);
  assert.deepEqual(r, {value: 200});
  // The closing event follows the ticks from the same thread, so it arrives after all of them.
  await until('the closing event', async () => (await page('return window.ticksDone;')).value === 200);
  const ticks = (await page('return window.ticks;')).value;
  assert.deepEqual(ticks, Array.from({length: 200}, (_, n) => ({n})));
});

test('a listener stops receiving once unlistened', async () => {
  const r = await page(`
    window.stopped = 0;
    window.stoppedDone = false;
    const unlisten = await window.__shell.listen('stop', () => { window.stopped += 1; });
    await window.__shell.listen('stop-done', () => { window.stoppedDone = true; });
    await unlisten();
    return await window.__shell.invoke('emit_from_worker', {event: 'stop', count: 5});`);
  assert.deepEqual(r, {value: 5});
  await until('the closing event', async () => (await page('return window.stoppedDone;')).value);
  assert.equal((await page('return window.stopped;')).value, 0);
});

test('shell commands outside the grant are refused; granted ones work', async () => {
  for (const name of ['shell:window|close', 'shell:window|set_title', 'shell:nothing|here']) {
    const r = await invoke(name, {title: 'x'});
    assert.equal(r.error, `shell command ${name} is not allowed: the application's permissions ` +
        'do not grant it (granted: shell:event|listen, shell:event|unlisten, shell:event|emit)');
  }
  // The window is still there and answering.
  assert.deepEqual(await invoke('echo', {value: 'still here'}), {value: 'still here'});
  const emitted = await page(`
    const got = new Promise((resolve) => window.__shell.listen('from-page', (e) => resolve(e.payload)));
    await window.__shell.invoke('shell:event|emit', {event: 'from-page', payload: {x: [1]}});
    return await got;`);
  assert.deepEqual(emitted, {value: {x: [1]}});
});

test('the policy refuses other origins: script, image, fetch to a loopback port', async () => {
  const url = `http://127.0.0.1:${outsidePort}`;
  const r = await page(`
    const load = (el, attribute, address) => new Promise((resolve) => {
      el.onload = () => resolve('loaded');
      el.onerror = () => resolve('refused');
      el[attribute] = address;
      document.body.appendChild(el);
    });
    let fetched;
    try {
      await fetch(args[0] + '/fetch');
      fetched = 'fetched';
    } catch (e) {
      fetched = 'refused';
    }
    return {
      script: await load(document.createElement('script'), 'src', args[0] + '/evil.js'),
      image: await load(new Image(), 'src', args[0] + '/evil.png'),
      style: await load(Object.assign(document.createElement('link'), {rel: 'stylesheet'}),
                        'href', args[0] + '/evil.css'),
      dataImage: await load(new Image(), 'src', document.getElementById('data-image').src),
      fetched,
      inlineScript: window.inlineScriptRan === true,
      inlineStyle: getComputedStyle(document.getElementById('inline-style')).color,
    };`, url);
  assert.deepEqual(r.value, {
    script: 'refused', image: 'refused', style: 'refused', dataImage: 'loaded', fetched: 'refused',
    inlineScript: false, inlineStyle: 'rgb(1, 2, 3)',
  });
  assert.deepEqual(outsideHits, []);
});

test('the page is served with the policy and the digest of app.js', async () => {
  // The policy admits no fetch to the page's own origin, so the policy text is read from the
  // report of a violation.
  const r = await page(`
    const seen = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
        (e) => resolve(e.originalPolicy), {once: true}));
    const script = document.createElement('script');
    script.src = args[0] + '/report.js';
    document.body.appendChild(script);
    return await seen;`, `http://127.0.0.1:${outsidePort}`);
  const digest = crypto.createHash('sha256').update(fs.readFileSync(path.join(pageDir, 'app.js')))
      .digest('base64');
  assert.equal(r.value, `${policy}; script-src 'self' 'sha256-${digest}'`);
});

test('the served assets are the sources, byte for byte', async () => {
  // Subresource integrity makes the view hash what it was served: an element loads only when the
  // served bytes have the digest of the source file.
  const digest = (name) => 'sha256-' +
      crypto.createHash('sha256').update(fs.readFileSync(path.join(pageDir, name))).digest('base64');
  const load = (address, integrity, stylesheet) => page(`
    const el = document.createElement(args[2] ? 'link' : 'script');
    if (args[2]) el.rel = 'stylesheet';
    el.integrity = args[1];
    return await new Promise((resolve) => {
      el.onload = () => resolve('loaded');
      el.onerror = () => resolve('refused');
      el[args[2] ? 'href' : 'src'] = args[0];
      document.head.appendChild(el);
    });`, address, integrity, stylesheet);
  // index.html loads as a (failing) script: only its bytes matter here.
  for (const [name, stylesheet] of [['index.html', false], ['app.js', false], ['style.css', true]]) {
    assert.deepEqual(await load(`/${name}?same`, digest(name), stylesheet), {value: 'loaded'}, name);
    const other = name === 'app.js' ? 'style.css' : 'app.js';
    assert.deepEqual(await load(`/${name}?other`, digest(other), stylesheet), {value: 'refused'}, name);
  }
  assert.deepEqual(await load('/missing.js', '', false), {value: 'refused'});
});

test('the window keeps its size limits', async () => {
  const initial = await wd('GET', s('/window/rect'));
  assert.equal(initial.width, 1280);
  assert.equal(initial.height, 820);
  await wd('POST', s('/window/rect'), {width: 400, height: 300});
  const shrunk = await wd('GET', s('/window/rect'));
  assert.ok(shrunk.width >= 820 && shrunk.height >= 500, JSON.stringify(shrunk));
  const inner = await page('return [window.innerWidth, window.innerHeight];');
  assert.ok(inner.value[0] >= 820 && inner.value[1] >= 500, JSON.stringify(inner));
  await wd('POST', s('/window/rect'), {width: 1280, height: 820});
});

test('the view refuses to navigate anywhere else or to open windows', async () => {
  const url = `http://127.0.0.1:${outsidePort}/navigate`;
  // The refused navigation never finishes loading, so the driver gives up on it after its
  // page-load limit; a navigation that was let through would have reached the loopback server.
  await wd('POST', s('/timeouts'), {pageLoad: 5000});
  await wd('POST', s('/url'), {url}).catch(() => {});
  await wd('POST', s('/timeouts'), {pageLoad: 20000});
  assert.equal(await wd('GET', s('/url')), 'app://localhost/index.html');
  const r = await page(`
    document.getElementById('foreign-link').href = args[0];
    document.getElementById('foreign-blank').href = args[0];
    return window.open(args[0]) === null;`, url);
  assert.deepEqual(r, {value: true});
  for (const id of ['foreign-link', 'foreign-blank']) {
    const element = await wd('POST', s('/element'), {using: 'css selector', value: '#' + id});
    await wd('POST', s(`/element/${Object.values(element)[0]}/click`), {}).catch(() => {});
  }
  // A handshake through the page: it is still ours and still answers.
  assert.deepEqual(await invoke('echo', {value: 'after'}), {value: 'after'});
  assert.equal(await wd('GET', s('/url')), 'app://localhost/index.html');
  assert.equal((await wd('GET', s('/window/handles'))).length, 1);
  assert.deepEqual(outsideHits, []);
});

test('a screenshot of the window shows the test page', async () => {
  const png = Buffer.from(await wd('GET', s('/screenshot')), 'base64');
  assert.ok(png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])));
  fs.writeFileSync(screenshotPath, png);
});
