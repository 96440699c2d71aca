// Faults under load: a thousand concurrent streams through fernmill-serve, mixed with clients that
// abort mid-stream, an upstream that resets or closes mid-stream, an upstream that never sends its
// head and clients that read slowly, over HTTP/1.1 and HTTP/2. Afterwards every exchange has ended
// in the state its fault implies, every completed client holds exactly the upstream's bytes, the
// proxy served new requests throughout, and its memory did not grow from one identical round to
// the next.
import './lib/loopback_only.js';

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import http from 'node:http';
import http2 from 'node:http2';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { isLive, Proxy } from './lib/proxy.js';

// Sanitized builds ("address" or "thread") run one round, and their memory is checked by the
// sanitizer's leak check at the proxy's exit instead of by its resident size, which their
// allocators inflate on purpose. ThreadSanitizer runs the proxy far slower: it gets fewer streams.
const SANITIZED = process.env.TARNWICK_SANITIZED ?? '';
const COUNTS =
  SANITIZED === 'thread'
    ? { plain: 250, slow: 6, h2: 40, h2slow: 4, abort: 40, h2abort: 20, reset: 40, cut: 20, nohead: 40 }
    : { plain: 1000, slow: 16, h2: 100, h2slow: 8, abort: 100, h2abort: 50, reset: 100, cut: 50, nohead: 100 };
const ROUNDS = Number(process.env.TARNWICK_LOAD_ROUNDS ?? (SANITIZED ? 1 : 3));
const H2_SESSIONS = 4;
const WAVE = 100;
const SLOW_BYTES = 4 * 1024 * 1024;
// Every wait below is for something the proxy must do by itself; the bounds only keep a broken
// proxy from hanging the run.
const PATIENCE_MS = 30_000;

const CANCELLED = 'client disconnected before the stream finished';
const OUTCOME = {
  plain: 'done',
  slow: 'done',
  h2: 'done',
  h2slow: 'done',
  probe: 'done',
  abort: 'cancelled',
  h2abort: 'cancelled',
  nohead: 'cancelled',
  reset: 'error',
  cut: 'error',
};

// A deterministic stream per request: chat completion chunks whose sizes vary with the request
// number, so that no two bodies are alike.
function sseBody(n) {
  const events = [];
  const words = 8 + (n % 13);
  for (let i = 0; i < words; i++) {
    const content = `w${n}-${i}:` + 'x'.repeat((n * 7 + i * 31) % 90);
    events.push({ id: `c${n}`, object: 'chat.completion.chunk', model: 'load-model', choices: [{ index: 0, delta: { content }, finish_reason: null }] });
  }
  events.push({ id: `c${n}`, object: 'chat.completion.chunk', model: 'load-model', choices: [{ index: 0, delta: {}, finish_reason: 'stop' }], usage: { prompt_tokens: n, completion_tokens: words } });
  const text = events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('') + 'data: [DONE]\n\n';
  const assembled = events.slice(0, -1).map((e) => e.choices[0].delta.content).join('');
  return { bytes: Buffer.from(text), assembled };
}

// A body too large for the socket buffers between the proxy and a slow reader, so the relay has to
// hold the upstream back; not framed, so the event stream stays small.
function slowBody(n) {
  const bytes = Buffer.alloc(SLOW_BYTES);
  for (let i = 0; i < bytes.length; i += 4) {
    bytes.writeUInt32LE((i * 2654435761 + n) >>> 0, i);
  }
  return bytes;
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

// The mock upstream. Paths are /load/<kind>/<n>; it remembers the checksum of every body it sent
// and tells the test when a request arrived, when a first piece went out and when the proxy closed
// its side.
class LoadUpstream {
  constructor() {
    this.sent = new Map();  // n -> { hash, length }
    this.heard = new Map();  // n -> deferred, resolved when the request has arrived
    this.closed = new Map();  // n -> deferred, resolved when the proxy dropped the connection
    this.resets = new Map();  // n -> deferred, resolved when the test asks for the reset
    this.server = http.createServer((req, res) => this.#serve(req, res));
    this.server.headersTimeout = 0;
    this.server.requestTimeout = 0;
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', 4096, resolve));
    this.base = `http://127.0.0.1:${this.server.address().port}`;
  }

  slot(map, n) {
    if (!map.has(n)) {
      map.set(n, deferred());
    }
    return map.get(n);
  }

  async #serve(req, res) {
    for await (const piece of req) {
      void piece;  // the request body only has to be read
    }
    const [, , kind, number] = req.url.split('/');
    const n = Number(number);
    res.on('close', () => this.slot(this.closed, n).resolve(res.writableFinished));
    this.slot(this.heard, n).resolve();
    const sse = { 'content-type': 'text/event-stream' };
    switch (kind) {
      case 'plain':
      case 'h2':
      case 'probe': {
        const { bytes } = sseBody(n);
        this.sent.set(n, { hash: sha256(bytes), length: bytes.length });
        res.writeHead(200, sse);
        // Two writes, so that most streams arrive in more than one piece.
        const cut = Math.floor(bytes.length / 3);
        res.write(bytes.subarray(0, cut));
        setImmediate(() => res.end(bytes.subarray(cut)));
        return;
      }
      case 'slow':
      case 'h2slow': {
        const bytes = slowBody(n);
        this.sent.set(n, { hash: sha256(bytes), length: bytes.length });
        res.writeHead(200, { 'content-type': 'application/octet-stream' });
        // Written in pieces with backpressure, as a real upstream streams.
        for (let at = 0; at < bytes.length; at += 65536) {
          if (!res.write(bytes.subarray(at, at + 65536))) {
            await new Promise((resolve) => res.once('drain', resolve));
          }
        }
        res.end();
        return;
      }
      case 'abort':
      case 'h2abort': {
        // The first piece, then nothing until the proxy lets go of the request.
        res.writeHead(200, sse);
        res.write(sseBody(n).bytes.subarray(0, 100));
        const giveUp = setTimeout(() => res.end(), PATIENCE_MS);
        res.on('close', () => clearTimeout(giveUp));
        return;
      }
      case 'reset':
      case 'cut': {
        // The first piece, then, once the client holds it, a reset, or a plain close before the
        // chunked body's last chunk.
        res.writeHead(200, sse);
        res.write(sseBody(n).bytes.subarray(0, 100));
        await this.slot(this.resets, n).promise;
        if (kind === 'reset') {
          res.socket.resetAndDestroy();
        } else {
          res.socket.end();
        }
        return;
      }
      case 'nohead': {
        // Never answers; the client gives up.
        const giveUp = setTimeout(() => res.destroy(), PATIENCE_MS);
        res.on('close', () => clearTimeout(giveUp));
        return;
      }
      default:
        res.writeHead(404).end();
    }
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

let upstream;
let proxy;

before(async () => {
  upstream = new LoadUpstream();
  await upstream.start();
  // glibc raises its mmap threshold each time a large block is freed, after which the multi-MiB
  // relay and capture buffers come from the arenas and stay there fragmented: the resident size then
  // ratchets up from burst to burst while the live heap after `clear` stays at a few MiB. A fixed
  // threshold hands such buffers back when they are freed, so the size measures what the proxy
  // holds.
  proxy = await Proxy.start([{ prefix: 'load', upstream: `${upstream.base}/load` }], {
    env: { GLIBC_TUNABLES: 'glibc.malloc.mmap_threshold=131072' },
  });
});

after(async () => {
  if (proxy && proxy.exitCode === undefined) {
    await proxy.stop();  // after a failure; the test itself stops it and checks how
  }
  await upstream?.close();
});

const REQUEST_BODY = JSON.stringify({ model: 'load-model', stream: true, messages: [{ role: 'user', content: 'go' }] });

// One HTTP/1.1 request on its own connection. Resolves with what the client saw.
function h1(kind, n, { onFirstBytes, onRequest, readSlowly = false } = {}) {
  return new Promise((resolve) => {
    const hash = createHash('sha256');
    let length = 0;
    let settled = false;
    const done = (outcome) => {
      if (!settled) {
        settled = true;
        resolve({ kind, n, ...outcome });
      }
    };
    const req = http.request({
      host: '127.0.0.1',
      port: proxy.port,
      method: 'POST',
      path: `/load/${kind}/${n}`,
      agent: false,
      headers: { 'content-type': 'application/json', authorization: `Bearer sk-load-${n}-secret` },
    });
    onRequest?.(req);
    req.on('error', (error) => done({ error: error.code ?? error.message }));
    req.on('response', (res) => {
      let first = true;
      res.on('data', (piece) => {
        hash.update(piece);
        length += piece.length;
        if (first) {
          first = false;
          onFirstBytes?.(req, res);
        }
        if (readSlowly) {
          res.pause();
          setTimeout(() => res.resume(), 2);
        }
      });
      res.on('error', (error) => done({ status: res.statusCode, error: error.code ?? error.message }));
      res.on('close', () => done({ status: res.statusCode, complete: res.complete, length, hash: hash.digest('hex') }));
    });
    req.end(REQUEST_BODY);
  });
}

// One HTTP/2 stream on a shared prior-knowledge session.
function h2(session, kind, n, { abortOnFirstBytes = false, readSlowly = false } = {}) {
  return new Promise((resolve) => {
    const hash = createHash('sha256');
    let length = 0;
    let status;
    let ended = false;
    const stream = session.request({
      ':method': 'POST',
      ':path': `/load/${kind}/${n}`,
      'content-type': 'application/json',
      'x-api-key': `sk-load-${n}-secret`,
    });
    stream.on('response', (headers) => {
      status = headers[':status'];
    });
    stream.on('data', (piece) => {
      hash.update(piece);
      length += piece.length;
      if (abortOnFirstBytes) {
        abortOnFirstBytes = false;
        stream.close(http2.constants.NGHTTP2_CANCEL);
      }
      if (readSlowly) {
        stream.pause();
        setTimeout(() => stream.resume(), 2);
      }
    });
    stream.on('end', () => {
      ended = true;
    });
    stream.on('error', () => {});
    stream.on('close', () => resolve({ kind, n, status, complete: ended, length, hash: hash.digest('hex') }));
    stream.end(REQUEST_BODY);
  });
}

// The whole mix of one round, all started at once. `first` numbers the requests of the round.
async function round(first) {
  const sessions = [];
  for (let i = 0; i < H2_SESSIONS; i++) {
    const session = http2.connect(`http://127.0.0.1:${proxy.port}`);
    session.on('error', () => {});
    sessions.push(session);
  }
  const plan = [];
  for (const [kind, count] of Object.entries(COUNTS)) {
    for (let i = 0; i < count; i++) {
      plan.push(kind);
    }
  }
  // Interleaved, so that every kind is among the exchanges the store still holds at the end.
  shuffle(plan, 7);
  // One request that never gets its head goes first and is held by the upstream before the rest
  // start: whatever waits on that upstream must not hold the others back.
  const lead = plan.indexOf('nohead');
  [plan[0], plan[lead]] = [plan[lead], plan[0]];
  const start = (kind, i) => {
    const n = first + i;
    switch (kind) {
      case 'plain':
        return h1(kind, n);
      case 'slow':
        return h1(kind, n, { readSlowly: true });
      case 'abort':
        return h1(kind, n, { onFirstBytes: (req) => req.destroy() });
      case 'reset':
      case 'cut':
        return h1(kind, n, { onFirstBytes: () => upstream.slot(upstream.resets, n).resolve() });
      case 'nohead':
        return h1(kind, n, { onRequest: (req) => giveUps.set(n, () => req.destroy()) });
      case 'h2':
        return h2(sessions[i % H2_SESSIONS], kind, n);
      case 'h2abort':
        return h2(sessions[i % H2_SESSIONS], kind, n, { abortOnFirstBytes: true });
      case 'h2slow':
        return h2(sessions[i % H2_SESSIONS], kind, n, { readSlowly: true });
      default:
        throw new Error(kind);
    }
  };
  const requests = [start(plan[0], 0)];
  await withDeadline(upstream.slot(upstream.heard, first).promise, 'the first request');
  // The rest start in waves that stay below the proxy's listen backlog of 128: a thousand
  // handshakes at once would overflow it, and the kernel then drops handshakes and retries them
  // after one, three, seven seconds and more, which measures the machine's timing rather than the
  // proxy. Each wave has reached the upstream before the next starts; every request stays open
  // until it ends by itself, so the proxy still holds the whole mix at once.
  for (let from = 1; from < plan.length; from += WAVE) {
    const wave = [];
    for (let i = from; i < Math.min(from + WAVE, plan.length); i++) {
      requests.push(start(plan[i], i));
      wave.push(upstream.slot(upstream.heard, first + i).promise);
    }
    await withDeadline(Promise.all(wave), `the requests from ${first + from}`);
  }
  return { plan, requests, sessions, first };
}

// The same order for the same seed, so that every round is the same mix.
function shuffle(items, seed) {
  let state = seed >>> 0 || 1;
  const next = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
  for (let i = items.length - 1; i > 0; i--) {
    const j = Math.floor(next() * (i + 1));
    [items[i], items[j]] = [items[j], items[i]];
  }
}

// A small request that must be answered in full while the round is in flight and after it.
async function probe(n) {
  const result = await h1('probe', n);
  assert.equal(result.status, 200, `probe ${n} answered`);
  assert.ok(result.complete, `probe ${n} complete`);
  assert.equal(result.hash, upstream.sent.get(n).hash, `probe ${n} bytes`);
}

function withDeadline(promise, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`gave up waiting: ${what}`)), PATIENCE_MS);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// Waits until the store holds no live exchange. Polling is the only way to learn it for the
// exchanges whose final event a lagging receiver may have lost.
async function settled() {
  const deadline = Date.now() + PATIENCE_MS;
  for (;;) {
    const summaries = await proxy.list();
    if (!summaries.some((s) => isLive(s.state)) || Date.now() > deadline) {
      return summaries;
    }
    await sleep(50);
  }
}

function kindOf(path) {
  return path.split('/')[2];
}

// Runs one round and checks everything it implies. Returns how many requests it sent.
async function runRound(t, first) {
  const { plan, requests, sessions } = await round(first);
  const numbers = plan.map((_, i) => first + i);
  const noHead = numbers.filter((n, i) => plan[i] === 'nohead');
  // The clients that wait for a head give up once the upstream holds their request.
  await withDeadline(Promise.all(noHead.map((n) => upstream.slot(upstream.heard, n).promise)), 'requests without a head');
  // Now the proxy holds every kind of open exchange at once; it must still serve new requests.
  let probeNumber = first + plan.length;
  for (let i = 0; i < 5; i++) {
    await probe(probeNumber++);
  }
  // The clients give up on the silent upstream only now, so their exchanges stay open meanwhile.
  giveUpOn(noHead);
  const results = await withDeadline(Promise.all(requests), 'client results');
  for (const session of sessions) {
    session.close();
  }

  for (const result of results) {
    const sent = upstream.sent.get(result.n);
    switch (result.kind) {
      case 'plain':
      case 'slow':
      case 'h2':
      case 'h2slow':
        assert.equal(result.status, 200, `${result.kind} ${result.n} status`);
        assert.ok(result.complete, `${result.kind} ${result.n} ended cleanly`);
        assert.equal(result.length, sent.length, `${result.kind} ${result.n} length`);
        assert.equal(result.hash, sent.hash, `${result.kind} ${result.n} checksum`);
        break;
      case 'reset':
      case 'cut':
        assert.ok(!result.complete, `${result.kind} ${result.n}: the client sees the body cut off, not a clean end`);
        break;
      default:
        break;
    }
  }
  // The proxy let go of every upstream request whose client went away: the mock sees each
  // connection closed by the proxy, before its own give-up would end the reply.
  const abandoned = numbers.filter((n, i) => ['abort', 'h2abort', 'nohead'].includes(plan[i]));
  const ended = await withDeadline(
    Promise.all(abandoned.map((n) => upstream.slot(upstream.closed, n).promise)),
    'the proxy closing abandoned upstream requests',
  );
  assert.ok(ended.every((finished) => !finished), 'abandoned upstream replies were cut by the proxy');

  for (let i = 0; i < 5; i++) {
    await probe(probeNumber++);
  }

  const summaries = await settled();
  const ours = summaries.filter((s) => Number(s.path.split('/')[3]) >= first);
  assert.equal(ours.length, Math.min(500, plan.length + 10), 'the store holds the newest exchanges');
  for (const s of ours) {
    assert.ok(!isLive(s.state), `${s.path} ended (${s.state})`);
    checkEnd(s);
  }
  // A few finished exchanges read back whole: the assembled text is the one the upstream sent.
  const done = ours.filter((s) => kindOf(s.path) === 'plain').slice(0, 5);
  for (const s of done) {
    const exchange = await proxy.get(s.id);
    const n = Number(s.path.split('/')[3]);
    assert.equal(exchange.assembled.text, sseBody(n).assembled);
    assert.equal(exchange.assembled.stop_reason, 'stop');
    assert.equal(exchange.timing.bytes, upstream.sent.get(n).length);
  }
  // Events are printed behind the answers to commands. The final event of one more request, once
  // printed, follows every event broadcast before it, so all of them are in or were lost to lag.
  const marker = probeNumber++;
  await probe(marker);
  await withDeadline(
    proxy.waitForEvent((e) => e.type === 'updated' && e.summary.path === `/load/probe/${marker}` && !isLive(e.summary.state)),
    'the events to catch up',
  );
  // The final events seen for the older exchanges that the store no longer holds. An exchange
  // evicted while still open gets none, so most of a round's exchanges are only seen here when they
  // ended before newer ones pushed them out.
  const finals = new Map();
  for (const event of proxy.events) {
    if (event.type === 'updated' && !isLive(event.summary.state) && Number(event.summary.path.split('/')[3]) >= first) {
      finals.set(event.summary.id, event.summary);
    }
  }
  for (const s of finals.values()) {
    checkEnd(s);
  }
  for (const kind of ['reset', 'cut']) {
    const s = ours.find((e) => kindOf(e.path) === kind);
    t.diagnostic(`${kind}: ${s?.error}`);
  }
  t.diagnostic(`round from ${first}: ${plan.length + 11} exchanges, ${finals.size} final events seen, ${proxy.lagged} events lost to lag so far`);

  return plan.length + 11;
}

const giveUps = new Map();
function giveUpOn(numbers) {
  for (const n of numbers) {
    giveUps.get(n)?.();
  }
}

function checkEnd(summary) {
  const kind = kindOf(summary.path);
  assert.equal(summary.state, OUTCOME[kind], `${summary.path}: state`);
  switch (summary.state) {
    case 'done':
      assert.equal(summary.error, null, `${summary.path}: no error`);
      assert.equal(summary.status, 200);
      break;
    case 'cancelled':
      assert.equal(summary.error, CANCELLED, `${summary.path}: error`);
      break;
    case 'error':
      assert.match(summary.error, /^upstream stream error: ./, `${summary.path}: error`);
      break;
    default:
      break;
  }
}

test('faults and load: every exchange ends as its fault implies and nothing leaks', async (t) => {
  const startRss = proxy.rss();
  let first = 1;
  const rss = [];
  for (let r = 0; r < ROUNDS; r++) {
    first += await runRound(t, first);
    assert.equal(await proxy.clear(), null);
    rss.push(proxy.rss());
  }
  t.diagnostic(`proxy RSS: start ${mib(startRss)}, after each round and clear ${rss.map(mib).join(', ')}`);

  if (!SANITIZED && rss.length >= 3) {
    // Memory. The store legitimately keeps 500 exchanges, so sizes are read after `clear`. The
    // first round grows the allocator to the peak of some fifteen hundred open streams and keeps
    // part of it; the second settles how the arenas are cut up (seen: up to 16 MiB more); from
    // then on an identical round must not make the proxy much bigger (seen: up to 15 MiB, as the
    // order in which streams end cuts the arenas up anew).
    // Leaking the exchanges, the connections' or transfers' state or the relay buffers would cost
    // more per round here: a relay buffer or an exchange's record kept from each of the round's
    // 1,535 exchanges is tens of MiB.
    const MiB = 1024 * 1024;
    const [first, second, last] = [rss[0], rss[rss.length - 2], rss[rss.length - 1]];
    assert.ok(last <= second + 20 * MiB + second / 20, `RSS still grows round after round: ${rss.map(mib).join(', ')}`);
    assert.ok(last <= first + 32 * MiB + first / 10, `RSS grew from ${mib(first)} to ${mib(last)} over identical rounds`);
  }

  // The proxy still serves after everything, then stops cleanly (under LeakSanitizer, this exit
  // status includes its leak check).
  await probe(first);
  const { code, signal } = await proxy.stop();
  assert.equal(signal, null);
  assert.equal(code, 0, 'fernmill-serve stops cleanly');
});

function mib(bytes) {
  return `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
}
