// The Anthropic SDK's Messages API, streamed and whole, through the proxy to a mock provider.
import './lib/loopback_only.js';

import Anthropic from '@anthropic-ai/sdk';
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { assertDone, assertMaskedHeader, exchangeTools, joined, recordingFetch } from './lib/checks.js';
import { Proxy } from './lib/proxy.js';
import { cut, JSON_HEADERS, sseEvents, SSE_HEADERS, Upstream } from './lib/upstream.js';

const KEY = 'sk-ant-api03-test-key-000011112222';
// Sent as its own header, the way older SDKs and most gateways pass the key.
const HEADER_KEY = 'sk-ant-api03-header-key-33334444';
const PATH = '/anthropic/v1/messages';
const MODEL = 'claude-sonnet-4-5-20250929';
const TOOLS = [
  { name: 'get_weather', description: 'Weather of a city', input_schema: { type: 'object', properties: { city: { type: 'string' } } } },
  { name: 'get_time', description: 'Time in a zone', input_schema: { type: 'object', properties: { tz: { type: 'string' } } } },
];

let upstream;
let proxy;

before(async () => {
  upstream = await Upstream.start();
  proxy = await Proxy.start([{ prefix: 'anthropic', upstream: upstream.base }]);
});

after(async () => {
  const { code } = await proxy.stop();
  await upstream.close();
  assert.equal(code, 0, 'fernmill-serve stops cleanly');
});

function client(fetch, defaultHeaders = {}) {
  return new Anthropic({ apiKey: KEY, baseURL: `http://127.0.0.1:${proxy.port}/anthropic`, fetch, defaultHeaders, maxRetries: 0 });
}

const ev = (type, fields = {}) => ({ event: type, data: { type, ...fields } });

// Thinking with its signature, text, and two tool uses whose input arrives as JSON pieces cut in
// the middle of keys and values; a ping in between, as the API sends them.
const STREAM = sseEvents([
  ev('message_start', {
    message: {
      id: 'msg_01XFDUDYJgAACzvnptvVoYEL',
      type: 'message',
      role: 'assistant',
      model: MODEL,
      content: [],
      stop_reason: null,
      stop_sequence: null,
      usage: { input_tokens: 472, cache_creation_input_tokens: 12, cache_read_input_tokens: 256, output_tokens: 2 },
    },
  }),
  ev('content_block_start', { index: 0, content_block: { type: 'thinking', thinking: '', signature: '' } }),
  ev('ping'),
  ev('content_block_delta', { index: 0, delta: { type: 'thinking_delta', thinking: 'Both tools apply; ' } }),
  ev('content_block_delta', { index: 0, delta: { type: 'thinking_delta', thinking: 'call them together.' } }),
  ev('content_block_delta', { index: 0, delta: { type: 'signature_delta', signature: 'EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds' } }),
  ev('content_block_stop', { index: 0 }),
  ev('content_block_start', { index: 1, content_block: { type: 'text', text: '' } }),
  ev('content_block_delta', { index: 1, delta: { type: 'text_delta', text: 'Let me check São ' } }),
  ev('content_block_delta', { index: 1, delta: { type: 'text_delta', text: 'Paulo for you.' } }),
  ev('content_block_stop', { index: 1 }),
  ev('content_block_start', { index: 2, content_block: { type: 'tool_use', id: 'toolu_01A', name: 'get_weather', input: {} } }),
  ev('content_block_delta', { index: 2, delta: { type: 'input_json_delta', partial_json: '' } }),
  ev('content_block_delta', { index: 2, delta: { type: 'input_json_delta', partial_json: '{"ci' } }),
  ev('content_block_delta', { index: 2, delta: { type: 'input_json_delta', partial_json: 'ty": "São Pa' } }),
  ev('content_block_delta', { index: 2, delta: { type: 'input_json_delta', partial_json: 'ulo"}' } }),
  ev('content_block_stop', { index: 2 }),
  ev('content_block_start', { index: 3, content_block: { type: 'tool_use', id: 'toolu_01B', name: 'get_time', input: {} } }),
  ev('content_block_delta', { index: 3, delta: { type: 'input_json_delta', partial_json: '{"tz": "America/' } }),
  ev('content_block_delta', { index: 3, delta: { type: 'input_json_delta', partial_json: 'Sao_Paulo"}' } }),
  ev('content_block_stop', { index: 3 }),
  ev('message_delta', { delta: { stop_reason: 'tool_use', stop_sequence: null }, usage: { output_tokens: 189 } }),
  ev('message_stop'),
]).join('');

function sdkText(message, type, field) {
  return message.content.filter((block) => block.type === type).map((block) => block[field]).join('');
}

function sdkTools(message) {
  return message.content
    .filter((block) => block.type === 'tool_use')
    .map((block) => ({ id: block.id, name: block.name, arguments: block.input }));
}

function sdkUsage(usage) {
  return {
    input_tokens: usage.input_tokens,
    output_tokens: usage.output_tokens,
    reasoning_tokens: null,
    cache_read_tokens: usage.cache_read_input_tokens,
    cache_write_tokens: usage.cache_creation_input_tokens,
  };
}

function assertAssembledAs(exchange, message) {
  const { assembled } = exchange;
  assert.equal(assembled.model, message.model);
  assert.equal(assembled.text, sdkText(message, 'text', 'text'));
  assert.equal(assembled.reasoning, sdkText(message, 'thinking', 'thinking'));
  assert.deepEqual(exchangeTools(exchange), sdkTools(message));
  assert.deepEqual(assembled.usage, sdkUsage(message.usage));
  assert.equal(assembled.stop_reason, message.stop_reason);
}

test('a streamed message with thinking and two tool uses assembles as the SDK does', async () => {
  const pieces = cut(STREAM, [40, 1, 700, 13]);
  upstream.set({ headers: SSE_HEADERS, pieces });
  const recording = recordingFetch();
  const stream = client(recording.fetch).messages.stream({
    model: MODEL,
    max_tokens: 1024,
    thinking: { type: 'enabled', budget_tokens: 512 },
    tools: TOOLS,
    messages: [{ role: 'user', content: 'Weather and time in São Paulo?' }],
  });
  const message = await stream.finalMessage();
  const exchange = await proxy.nextEnded(PATH);

  assertDone(exchange);
  assertAssembledAs(exchange, message);
  assert.deepEqual(
    exchange.assembled.tool_calls.map((call) => call.index),
    [2, 3],
    'tool calls keep their content block index',
  );
  assert.equal(exchange.assembled.tool_calls[0].arguments, '{"city": "São Paulo"}', 'pieces joined unparsed');
  assert.deepEqual(await recording.bodies[0], joined(pieces));
  assert.equal(exchange.request_model, MODEL);
  assert.equal(exchange.request_stream, true);
  assert.equal(exchange.request_tools, 2);
  assertMaskedHeader(exchange, 'authorization', `Bearer ${KEY}`);
  assert.equal(upstream.last.headers.authorization, `Bearer ${KEY}`);
  assert.ok(upstream.last.headers['anthropic-version'], 'the SDK headers reach the upstream');
  assert.equal(upstream.last.url, '/v1/messages');
});

test('a whole message assembles as the SDK reads it', async () => {
  const body = JSON.stringify({
    id: 'msg_02',
    type: 'message',
    role: 'assistant',
    model: MODEL,
    content: [
      { type: 'thinking', thinking: 'A single lookup will do.', signature: 'EqQBCgIYAhIM' },
      { type: 'text', text: 'Looking up Lyon.' },
      { type: 'tool_use', id: 'toolu_02', name: 'get_weather', input: { city: 'Lyon', units: { temp: 'C' } } },
    ],
    stop_reason: 'tool_use',
    stop_sequence: null,
    usage: { input_tokens: 300, cache_creation_input_tokens: 0, cache_read_input_tokens: 0, output_tokens: 60 },
  });
  const pieces = cut(body, [128]);
  upstream.set({ headers: JSON_HEADERS, pieces });
  const recording = recordingFetch();
  const message = await client(recording.fetch, { 'X-Api-Key': HEADER_KEY }).messages.create({
    model: MODEL,
    max_tokens: 1024,
    tools: TOOLS,
    messages: [{ role: 'user', content: 'Weather in Lyon?' }],
  });
  const exchange = await proxy.nextEnded(PATH);

  assertDone(exchange);
  assertAssembledAs(exchange, message);
  assert.equal(exchange.assembled.tool_calls[0].index, 2);
  assert.deepEqual(await recording.bodies[0], joined(pieces));
  assert.equal(exchange.request_stream, null);
  assertMaskedHeader(exchange, 'x-api-key', HEADER_KEY);
  assertMaskedHeader(exchange, 'authorization', `Bearer ${KEY}`);
  assert.equal(upstream.last.headers['x-api-key'], HEADER_KEY);
});

test('an error event inside a stream reaches the SDK as its error and the exchange as an error', async () => {
  const pieces = sseEvents([
    ev('message_start', { message: { id: 'msg_03', type: 'message', role: 'assistant', model: MODEL, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 5, output_tokens: 1 } } }),
    ev('error', { error: { type: 'overloaded_error', message: 'Overloaded' } }),
  ]);
  upstream.set({ headers: SSE_HEADERS, pieces });
  const stream = client().messages.stream({ model: MODEL, max_tokens: 16, messages: [{ role: 'user', content: 'hi' }] });
  const error = await stream.finalMessage().then(() => null, (e) => e);
  const exchange = await proxy.nextEnded(PATH);

  assert.ok(error, 'the SDK reports the error event');
  // The SDK aborts its request on the error event, which may reach the proxy before the end of the
  // body does: then the client went away first and the exchange is cancelled.
  assert.ok(['error', 'cancelled'].includes(exchange.state), exchange.state);
  assert.equal(exchange.status, 200);
  assert.deepEqual(exchange.assembled.errors, ['Overloaded']);
  assert.equal(exchange.assembled.model, MODEL);
});
