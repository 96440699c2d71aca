// Drives one fernmill-serve process: starts it on 127.0.0.1 port 0 with a route table, collects the
// events it prints, and asks the store through its command line (get, list, clear).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const LIVE = new Set(['pending', 'streaming']);

export function isLive(state) {
  return LIVE.has(state);
}

export function serveBinary() {
  const binary = process.env.FERNMILL_SERVE;
  if (!binary) {
    throw new Error('FERNMILL_SERVE must name the fernmill-serve program');
  }
  return binary;
}

// The environment of the proxy: no proxy variables, so its upstream client goes straight to the
// loopback mock.
function proxyEnv() {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (/^(https?|all)_proxy$/i.test(name)) {
      delete env[name];
    }
  }
  env.NO_PROXY = '*';
  env.no_proxy = '*';
  return env;
}

export class Proxy {
  // `env` adds to the proxy's environment.
  static async start(routes, { env = {} } = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-clients-'));
    const file = path.join(dir, 'routes.json');
    fs.writeFileSync(file, JSON.stringify(routes));
    const child = spawn(serveBinary(), ['127.0.0.1', '0', file], {
      env: { ...proxyEnv(), ...env },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const proxy = new Proxy(child, dir);
    const address = await proxy.#firstLine;
    proxy.address = address;
    proxy.port = Number(address.slice(address.lastIndexOf(':') + 1));
    return proxy;
  }

  #firstLine;
  #answers = [];
  #waiters = [];
  #exited;
  #taken = new Map();

  constructor(child, dir) {
    this.child = child;
    this.dir = dir;
    this.events = [];
    this.lagged = 0;
    this.exitCode = undefined;
    let resolveFirst;
    let rejectFirst;
    this.#firstLine = new Promise((resolve, reject) => {
      resolveFirst = resolve;
      rejectFirst = reject;
    });
    this.#exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        this.exitCode = code;
        this.exitSignal = signal;
        rejectFirst(new Error(`fernmill-serve exited early (${code ?? signal})`));
        for (const answer of this.#answers.splice(0)) {
          answer.reject(new Error(`fernmill-serve exited (${code ?? signal})`));
        }
        resolve({ code, signal });
      });
    });
    let first = true;
    const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
    lines.on('line', (line) => {
      if (first) {
        first = false;
        resolveFirst(line.trim());
        return;
      }
      this.#onLine(line);
    });
  }

  // Event lines are objects tagged with "type" or the lag notice; anything else answers the
  // oldest command, since answers come in the order the commands were sent.
  #onLine(line) {
    if (line.startsWith('{"type":')) {
      const event = JSON.parse(line);
      this.events.push(event);
      for (const waiter of this.#waiters.slice()) {
        if (waiter.match(event)) {
          this.#waiters.splice(this.#waiters.indexOf(waiter), 1);
          waiter.resolve(event);
        }
      }
      return;
    }
    if (line.startsWith('{"lagged":')) {
      this.lagged += JSON.parse(line).lagged;
      return;
    }
    const answer = this.#answers.shift();
    if (!answer) {
      throw new Error(`unexpected line from fernmill-serve: ${line.slice(0, 200)}`);
    }
    answer.resolve(JSON.parse(line));
  }

  #command(text) {
    return new Promise((resolve, reject) => {
      this.#answers.push({ resolve, reject });
      this.child.stdin.write(`${text}\n`);
    });
  }

  get(id) {
    return this.#command(`get ${id}`);
  }

  list() {
    return this.#command('list');
  }

  clear() {
    return this.#command('clear');
  }

  // Resolves with the first event, already seen or still to come, for which `match` holds.
  waitForEvent(match) {
    const seen = this.events.find(match);
    if (seen) {
      return Promise.resolve(seen);
    }
    return new Promise((resolve) => this.#waiters.push({ match, resolve }));
  }

  // The id of the exchange begun for the request whose path is `path` and that is the `nth` one
  // with that path since the start (counting from 0).
  async startedId(pathname, nth = 0) {
    let count = 0;
    const event = await this.waitForEvent((e) => {
      if (e.type !== 'started' || e.summary.path !== pathname) {
        return false;
      }
      return count++ === nth;
    });
    return event.summary.id;
  }

  // The exchange with this id once its final "updated" event has been printed.
  async ended(id) {
    await this.waitForEvent((e) => e.type === 'updated' && e.summary.id === id && !isLive(e.summary.state));
    return this.get(id);
  }

  // The next exchange of this path, in request order, once it has ended. For tests that send
  // their requests one after the other.
  async nextEnded(pathname) {
    const nth = this.#taken.get(pathname) ?? 0;
    this.#taken.set(pathname, nth + 1);
    return this.ended(await this.startedId(pathname, nth));
  }

  // The resident set size of the proxy process, in bytes.
  rss() {
    const status = fs.readFileSync(`/proc/${this.child.pid}/status`, 'utf8');
    const kib = /^VmRSS:\s+(\d+)\s+kB$/m.exec(status);
    return Number(kib[1]) * 1024;
  }

  // SIGTERM, then the exit status of the graceful stop.
  async stop() {
    if (this.exitCode === undefined) {
      this.child.stdin.end();
      this.child.kill('SIGTERM');
    }
    const result = await this.#exited;
    fs.rmSync(this.dir, { recursive: true, force: true });
    return result;
  }
}
