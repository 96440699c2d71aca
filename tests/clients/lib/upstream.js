// A mock provider on 127.0.0.1, port 0. Each test sets the reply; the server records every request
// it received and writes the reply's body in the pieces the test chose, so one provider event can
// be split across several network writes and several events can share one.
import http from 'node:http';
import { setImmediate as nextTurn } from 'node:timers/promises';

export class Upstream {
  static async start() {
    const upstream = new Upstream();
    await new Promise((resolve) => upstream.server.listen(0, '127.0.0.1', resolve));
    upstream.port = upstream.server.address().port;
    upstream.base = `http://127.0.0.1:${upstream.port}`;
    return upstream;
  }

  constructor() {
    this.requests = [];
    this.reply = null;
    this.server = http.createServer((req, res) => this.#serve(req, res));
  }

  // `reply` is { status, headers, pieces: [string | Buffer], hold } for every following request.
  // With `hold` the body is left open after the pieces until the proxy closes the connection,
  // which resolves `dropped`.
  set(reply) {
    this.reply = reply;
    this.dropped = new Promise((resolve) => {
      this.onDropped = resolve;
    });
  }

  get last() {
    return this.requests[this.requests.length - 1];
  }

  async #serve(req, res) {
    const body = [];
    for await (const piece of req) {
      body.push(piece);
    }
    this.requests.push({
      method: req.method,
      url: req.url,
      headers: req.headers,
      body: Buffer.concat(body).toString('utf8'),
    });
    const reply = this.reply;
    if (!reply) {
      res.writeHead(500, { 'content-type': 'text/plain' }).end('no reply set');
      return;
    }
    res.writeHead(reply.status ?? 200, reply.headers);
    res.flushHeaders();
    for (const piece of reply.pieces) {
      res.write(piece);
      await nextTurn();  // separate writes, so that the pieces reach the proxy as they were cut
    }
    if (reply.hold) {
      res.on('close', () => this.onDropped());
      return;
    }
    res.end();
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// The body of a server-sent event stream: each item is one event, an object written as its JSON
// data line, a string written as the data line as it is, or { event, data } with an event name.
export function sseEvents(items) {
  return items.map((item) => {
    if (typeof item === 'string') {
      return `data: ${item}\n\n`;
    }
    if (item && item.event !== undefined) {
      return `event: ${item.event}\ndata: ${JSON.stringify(item.data)}\n\n`;
    }
    return `data: ${JSON.stringify(item)}\n\n`;
  });
}

// Cuts a body into pieces of the given sizes in turn (cycling), so that events and even
// multi-byte characters are split across writes. Works on bytes.
export function cut(text, sizes) {
  const bytes = Buffer.from(text, 'utf8');
  const pieces = [];
  let at = 0;
  let i = 0;
  while (at < bytes.length) {
    const size = sizes[i++ % sizes.length];
    pieces.push(bytes.subarray(at, at + size));
    at += size;
  }
  return pieces;
}

export const SSE_HEADERS = { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-cache' };
export const JSON_HEADERS = { 'content-type': 'application/json' };
export const NDJSON_HEADERS = { 'content-type': 'application/x-ndjson' };
