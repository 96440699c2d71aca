// The Ollama SDK's chat and generate calls, streamed as NDJSON and whole, through the proxy to a
// mock Ollama server.
import './lib/loopback_only.js';

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Ollama } from 'ollama';

import { assertDone, assertMaskedHeader, exchangeTools, joined, recordingFetch } from './lib/checks.js';
import { Proxy } from './lib/proxy.js';
import { cut, JSON_HEADERS, NDJSON_HEADERS, Upstream } from './lib/upstream.js';

// Ollama itself takes no key; hosted Ollama and the gateways in front of it take a bearer token.
const KEY = 'ollama-test-token-55556666';
const MODEL = 'qwen3:8b';
const TOOLS = [
  { type: 'function', function: { name: 'get_weather', parameters: { type: 'object', properties: { city: { type: 'string' } } } } },
  { type: 'function', function: { name: 'get_time', parameters: { type: 'object', properties: { tz: { type: 'string' } } } } },
];

let upstream;
let proxy;

before(async () => {
  upstream = await Upstream.start();
  proxy = await Proxy.start([{ prefix: 'ollama', upstream: upstream.base }]);
});

after(async () => {
  const { code } = await proxy.stop();
  await upstream.close();
  assert.equal(code, 0, 'fernmill-serve stops cleanly');
});

function client(fetch) {
  return new Ollama({ host: `http://127.0.0.1:${proxy.port}/ollama`, fetch, headers: { Authorization: `Bearer ${KEY}` } });
}

function line(message, extra = {}) {
  return { model: MODEL, created_at: '2025-06-01T12:00:00.000000Z', message: { role: 'assistant', content: '', ...message }, done: false, ...extra };
}

const FINAL = {
  done: true,
  done_reason: 'stop',
  total_duration: 4883583458,
  load_duration: 1334875,
  prompt_eval_count: 26,
  prompt_eval_duration: 342546000,
  eval_count: 282,
  eval_duration: 4535599000,
};

// Thinking, text, two tool calls in one line and a third in a later one, and the closing line
// with the counts.
const STREAM = [
  line({ thinking: 'The user asks ' }),
  line({ thinking: 'for two things.' }),
  line({ content: 'Looking up Reykjavík' }),
  line({
    content: ' now.',
    tool_calls: [
      { function: { name: 'get_weather', arguments: { city: 'Reykjavík' } } },
      { function: { name: 'get_time', arguments: { tz: 'Atlantic/Reykjavik' } } },
    ],
  }),
  line({ tool_calls: [{ function: { name: 'get_weather', arguments: { city: 'Akureyri', days: 3 } } }] }),
  line({}, FINAL),
]
  .map((l) => `${JSON.stringify(l)}\n`)
  .join('');

function assertAssembledAs(exchange, parts) {
  const last = parts[parts.length - 1];
  const { assembled } = exchange;
  assert.equal(assembled.model, last.model);
  assert.equal(assembled.text, parts.map((p) => p.message?.content ?? p.response ?? '').join(''));
  assert.equal(assembled.reasoning, parts.map((p) => p.message?.thinking ?? p.thinking ?? '').join(''));
  const calls = parts.flatMap((p) => p.message?.tool_calls ?? []).map((call) => ({ id: null, name: call.function.name, arguments: call.function.arguments }));
  assert.deepEqual(exchangeTools(exchange), calls);
  assert.deepEqual(
    assembled.tool_calls.map((call) => call.index),
    calls.map((_, i) => i),
  );
  assert.deepEqual(assembled.usage, {
    input_tokens: last.prompt_eval_count,
    output_tokens: last.eval_count,
    reasoning_tokens: null,
    cache_read_tokens: null,
    cache_write_tokens: null,
  });
  assert.equal(assembled.stop_reason, last.done_reason);
}

test('a streamed chat with thinking and tool calls assembles as the SDK reads it', async () => {
  const pieces = cut(STREAM, [5, 111, 2, 400]);
  upstream.set({ headers: NDJSON_HEADERS, pieces });
  const recording = recordingFetch();
  const parts = [];
  for await (const part of await client(recording.fetch).chat({
    model: MODEL,
    messages: [{ role: 'user', content: 'Weather and time in Reykjavík?' }],
    tools: TOOLS,
    think: true,
    stream: true,
  })) {
    parts.push(part);
  }
  const exchange = await proxy.nextEnded('/ollama/api/chat');

  assertDone(exchange);
  assert.equal(parts.length, 6);
  assertAssembledAs(exchange, parts);
  assert.deepEqual(await recording.bodies[0], joined(pieces));
  assert.equal(exchange.content_type, 'application/x-ndjson');
  assert.equal(exchange.frames.length, 6, 'one frame per line');
  assert.equal(exchange.request_model, MODEL);
  assert.equal(exchange.request_stream, true);
  assert.equal(exchange.request_tools, 2);
  assertMaskedHeader(exchange, 'authorization', `Bearer ${KEY}`);
  assert.equal(upstream.last.url, '/api/chat');
});

test('a whole chat assembles as the SDK reads it', async () => {
  const body = JSON.stringify(
    line({ content: 'Calling one tool.', thinking: 'Only the weather.', tool_calls: [{ function: { name: 'get_weather', arguments: { city: 'Bergen' } } }] }, { ...FINAL, done_reason: 'stop' }),
  );
  const pieces = cut(body, [50]);
  upstream.set({ headers: JSON_HEADERS, pieces });
  const recording = recordingFetch();
  const response = await client(recording.fetch).chat({
    model: MODEL,
    messages: [{ role: 'user', content: 'Weather in Bergen?' }],
    tools: TOOLS,
    stream: false,
  });
  const exchange = await proxy.nextEnded('/ollama/api/chat');

  assertDone(exchange);
  assertAssembledAs(exchange, [response]);
  assert.deepEqual(await recording.bodies[0], joined(pieces));
  assert.equal(exchange.request_stream, false);
  assertMaskedHeader(exchange, 'authorization', `Bearer ${KEY}`);
});

test('a streamed generate with top-level thinking and response assembles as the SDK reads it', async () => {
  const lines = [
    { model: MODEL, created_at: '2025-06-01T12:00:00Z', response: '', thinking: 'Short answer.', done: false },
    { model: MODEL, created_at: '2025-06-01T12:00:00Z', response: 'Blue, ', done: false },
    { model: MODEL, created_at: '2025-06-01T12:00:00Z', response: 'mostly.', done: false },
    { model: MODEL, created_at: '2025-06-01T12:00:01Z', response: '', ...FINAL, done_reason: 'length', context: [1, 2, 3] },
  ];
  // The last line goes without its line feed, so it is framed only when the body ends.
  const body = lines.map((l) => JSON.stringify(l)).join('\n');
  const pieces = cut(body, [9, 70]);
  upstream.set({ headers: NDJSON_HEADERS, pieces });
  const recording = recordingFetch();
  const parts = [];
  for await (const part of await client(recording.fetch).generate({ model: MODEL, prompt: 'Colour of the sky?', think: true, stream: true })) {
    parts.push(part);
  }
  const exchange = await proxy.nextEnded('/ollama/api/generate');

  assertDone(exchange);
  assert.equal(parts.length, lines.length);
  assertAssembledAs(exchange, parts);
  assert.deepEqual(await recording.bodies[0], joined(pieces));
});
