// Driving a program built on the window shell, as a user's window: an Xvfb display of its own and
// WebKitWebDriver, which starts the program (with --automation) and talks to its web view.
// Loopback addresses only.
import {spawn} from 'node:child_process';
import net from 'node:net';

// Bounded waits only where no handshake exists; generous, never asserted as a figure.
export async function until(what, probe, limitMs = 20000) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}: ${last instanceof Error ? last.message : last}`);
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const {port} = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

async function stopChild(child) {
  if (child && child.exitCode === null && child.signalCode === null) {
    const ended = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await ended;
  }
}

// An X server on a display it picks itself (so that tests run beside each other and on a machine
// without a display); `display` is its name once `start` has resolved.
export class Xvfb {
  constructor(binary = process.env.XVFB || 'Xvfb') {
    this.binary = binary;
  }

  start() {
    this.child = spawn(this.binary, ['-displayfd', '3', '-screen', '0', '1920x1200x24', '-nolisten', 'tcp'],
                       {stdio: ['ignore', 'ignore', 'inherit', 'pipe']});
    return new Promise((resolve, reject) => {
      let out = '';
      this.child.stdio[3].on('data', (chunk) => {
        out += chunk;
        if (out.includes('\n')) {
          this.display = ':' + out.trim();
          resolve(this.display);
        }
      });
      this.child.on('exit', (code) => reject(new Error(`Xvfb ended with ${code} before it was ready`)));
    });
  }

  stop() {
    return stopChild(this.child);
  }
}

// The environment of a program under test: the display, its own configuration home, no proxies
// of the machine's (every address is on the loopback) and no accessibility bus.
export function windowEnvironment(display, configHome, extra = {}) {
  const env = {...process.env, DISPLAY: display, XDG_CONFIG_HOME: configHome, NO_AT_BRIDGE: '1',
               no_proxy: '*', ...extra};
  delete env.WAYLAND_DISPLAY;
  delete env.XAUTHORITY;
  for (const k of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) {
    delete env[k];
  }
  return env;
}

// One driven window: its own WebKitWebDriver, which starts `binary` in `env`.
export class WindowSession {
  constructor({binary, env, driver = process.env.WEBKIT_WEBDRIVER || 'WebKitWebDriver'}) {
    this.binary = binary;
    this.env = env;
    this.driverBinary = driver;
  }

  async start() {
    const port = await freePort();
    this.url = `http://127.0.0.1:${port}`;
    this.driver = spawn(this.driverBinary, [`--port=${port}`, '--host=127.0.0.1'],
                        {env: this.env, stdio: ['ignore', 'inherit', 'inherit']});
    await until('the driver', async () => (await this.wd('GET', '/status')).ready);
    const created = await this.wd('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': {binary: this.binary, args: ['--automation']},
          timeouts: {script: 20000, pageLoad: 20000, implicit: 0},
        },
      },
    });
    this.session = created.sessionId;
  }

  async stop() {
    if (this.session) {
      await this.wd('DELETE', `/session/${this.session}`).catch(() => {});
      this.session = undefined;
    }
    await stopChild(this.driver);
  }

  async wd(method, route, body) {
    const res = await fetch(this.url + route, {
      method,
      headers: {'content-type': 'application/json; charset=utf-8'},
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) {
      const err = new Error(`${method} ${route}: ${res.status} ${JSON.stringify(json.value)}`);
      err.value = json.value;
      throw err;
    }
    return json.value;
  }

  // A route of this session: s('/url') is "/session/ID/url".
  s(route) {
    return `/session/${this.session}${route}`;
  }

  // Runs an async function body in the page with `args`; resolves to {value} or {error}.
  page(body, ...args) {
    const script = `return (async (...args) => { ${body} })(...arguments)` +
        '.then((value) => ({value}), (error) => ({error: String(error)}));';
    return this.wd('POST', this.s('/execute/sync'), {script, args});
  }

  // A command through the page's bridge, as the page calls it.
  invoke(cmd, args) {
    return this.page('return await window.__shell.invoke(args[0], args[1]);', cmd, args);
  }

  async screenshot() {
    return Buffer.from(await this.wd('GET', this.s('/screenshot')), 'base64');
  }
}
