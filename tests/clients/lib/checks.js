// Checks shared by the SDK tests.
import assert from 'node:assert/strict';

// The masked display form of a secret: four bullets, then its last four characters when it has
// nine or more.
export function masked(secret) {
  const chars = Array.from(secret);
  return '\u2022'.repeat(4) + (chars.length >= 9 ? chars.slice(-4).join('') : '');
}

// A fetch for the SDKs' `fetch` option that keeps, per response, every byte the SDK was handed,
// read from a clone of the body while the SDK reads the original.
export function recordingFetch(inner = globalThis.fetch) {
  const bodies = [];
  const fetch = async (input, init) => {
    const response = await inner(input, init);
    if (response.body) {
      const copy = response.clone();
      bodies.push(copy.arrayBuffer().then((bytes) => Buffer.from(bytes)));
    }
    return response;
  };
  return { fetch, bodies };
}

// The recorded request header, its value as the upstream received it, and the client's secret
// nowhere in the record.
export function assertMaskedHeader(exchange, name, value) {
  const pairs = exchange.request_headers.filter(([n]) => n === name);
  assert.equal(pairs.length, 1, `one ${name} header recorded in ${JSON.stringify(exchange.request_headers)}`);
  assert.equal(pairs[0][1], masked(value));
  const secret = value.split(' ').pop();  // the token of "Bearer <token>"
  assert.ok(!JSON.stringify(exchange).includes(secret), 'the secret appears nowhere in the exchange');
}

// What every exchange that streamed to its end shares.
export function assertDone(exchange, { status = 200 } = {}) {
  assert.ok(exchange, 'the exchange is in the store');
  assert.equal(exchange.state, 'done');
  assert.equal(exchange.status, status);
  assert.equal(exchange.error, null);
  assert.equal(exchange.assembled.errors.length, 0);
  assert.ok(exchange.timing.total_ms !== null);
}

// The body bytes a mock sent, as one buffer.
export function joined(pieces) {
  return Buffer.concat(pieces.map((p) => Buffer.from(p)));
}

// Tool calls of the exchange reduced to what every SDK can tell: the call's id, name and
// arguments as parsed JSON, in the order the calls first appeared.
export function exchangeTools(exchange) {
  return exchange.assembled.tool_calls.map((call) => ({
    id: call.id,
    name: call.name,
    arguments: JSON.parse(call.arguments),
  }));
}
