// The OpenAI SDK's chat completions, streamed and whole, through the proxy to a mock provider.
import './lib/loopback_only.js';

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import OpenAI from 'openai';

import { assertDone, assertMaskedHeader, joined, recordingFetch } from './lib/checks.js';
import { Proxy } from './lib/proxy.js';
import { cut, JSON_HEADERS, sseEvents, SSE_HEADERS, Upstream } from './lib/upstream.js';

const KEY = 'sk-test-0123456789abcdefWXYZ';
const PATH = '/openai/v1/chat/completions';
const TOOLS = [
  { type: 'function', function: { name: 'get_weather', parameters: { type: 'object', properties: { city: { type: 'string' } } } } },
  { type: 'function', function: { name: 'get_time', parameters: { type: 'object', properties: { tz: { type: 'string' } } } } },
];

let upstream;
let proxy;

before(async () => {
  upstream = await Upstream.start();
  proxy = await Proxy.start([{ prefix: 'openai', upstream: upstream.base }]);
});

after(async () => {
  const { code } = await proxy.stop();
  await upstream.close();
  assert.equal(code, 0, 'fernmill-serve stops cleanly');
});

function client(fetch) {
  return new OpenAI({ apiKey: KEY, baseURL: `http://127.0.0.1:${proxy.port}/openai/v1`, fetch, maxRetries: 0 });
}

function chunk(delta, extra = {}) {
  return {
    id: 'chatcmpl-A1',
    object: 'chat.completion.chunk',
    created: 1700000000,
    model: 'gpt-4o-mini-2024-07-18',
    system_fingerprint: 'fp_44709d6fcb',
    choices: [{ index: 0, delta, logprobs: null, finish_reason: null, ...extra }],
  };
}

// Reasoning, text with a character that spans bytes, and two tool calls whose argument pieces
// interleave across events, then the usage chunk and the end marker.
const STREAM = sseEvents([
  chunk({ role: 'assistant', content: '', refusal: null }),
  chunk({ reasoning_content: 'The user wants ' }),
  chunk({ reasoning_content: 'weather and time.' }),
  chunk({ content: 'Looking that up for Zürich' }),
  chunk({ content: ' — one moment.' }),
  chunk({ tool_calls: [{ index: 0, id: 'call_w1', type: 'function', function: { name: 'get_weather', arguments: '' } }] }),
  chunk({ tool_calls: [{ index: 0, function: { arguments: '{"ci' } }] }),
  chunk({ tool_calls: [{ index: 1, id: 'call_t2', type: 'function', function: { name: 'get_time', arguments: '' } }] }),
  chunk({ tool_calls: [{ index: 0, function: { arguments: 'ty":"Zür' } }] }),
  chunk({ tool_calls: [{ index: 1, function: { arguments: '{"tz":' } }] }),
  chunk({ tool_calls: [{ index: 0, function: { arguments: 'ich"}' } }] }),
  chunk({ tool_calls: [{ index: 1, function: { arguments: '"CET"}' } }] }),
  chunk({}, { finish_reason: 'tool_calls' }),
  {
    id: 'chatcmpl-A1',
    object: 'chat.completion.chunk',
    created: 1700000000,
    model: 'gpt-4o-mini-2024-07-18',
    system_fingerprint: 'fp_44709d6fcb',
    choices: [],
    usage: {
      prompt_tokens: 81,
      completion_tokens: 37,
      total_tokens: 118,
      prompt_tokens_details: { cached_tokens: 64, audio_tokens: 0 },
      completion_tokens_details: { reasoning_tokens: 12, audio_tokens: 0 },
    },
  },
  '[DONE]',
]).join('');

function sdkTools(message) {
  return (message.tool_calls ?? []).map((call) => ({ id: call.id, name: call.function.name, arguments: call.function.arguments }));
}

function engineTools(exchange) {
  return exchange.assembled.tool_calls.map((call) => ({ id: call.id, name: call.name, arguments: call.arguments }));
}

function sdkUsage(usage) {
  return {
    input_tokens: usage.prompt_tokens,
    output_tokens: usage.completion_tokens,
    reasoning_tokens: usage.completion_tokens_details?.reasoning_tokens ?? null,
    cache_read_tokens: usage.prompt_tokens_details?.cached_tokens ?? null,
    cache_write_tokens: null,
  };
}

test('a streamed chat completion with reasoning and parallel tool calls assembles as the SDK does', async () => {
  const pieces = cut(STREAM, [7, 300, 1, 64, 2]);
  upstream.set({ headers: SSE_HEADERS, pieces });
  const recording = recordingFetch();
  const stream = client(recording.fetch).chat.completions.stream({
    model: 'gpt-4o-mini',
    messages: [{ role: 'user', content: 'Weather and time in Zürich?' }],
    tools: TOOLS,
    stream_options: { include_usage: true },
  });
  // The SDK keeps no reasoning of its own in a chat completion: join what it parsed per chunk.
  let reasoning = '';
  stream.on('chunk', (c) => {
    reasoning += c.choices[0]?.delta?.reasoning_content ?? '';
  });
  const final = await stream.finalChatCompletion();
  const exchange = await proxy.nextEnded(PATH);

  assertDone(exchange);
  const { assembled } = exchange;
  assert.equal(assembled.model, final.model);
  assert.equal(assembled.text, final.choices[0].message.content);
  assert.equal(assembled.reasoning, reasoning);
  assert.equal(reasoning, 'The user wants weather and time.');
  assert.deepEqual(engineTools(exchange), sdkTools(final.choices[0].message));
  assert.equal(assembled.tool_calls.length, 2);
  assert.deepEqual(JSON.parse(assembled.tool_calls[0].arguments), { city: 'Zürich' });
  assert.deepEqual(assembled.usage, sdkUsage(final.usage));
  assert.equal(assembled.stop_reason, final.choices[0].finish_reason);

  assert.deepEqual(await recording.bodies[0], joined(pieces), 'the SDK read the upstream bytes unchanged');
  assert.equal(exchange.request_model, 'gpt-4o-mini');
  assert.equal(exchange.request_stream, true);
  assert.equal(exchange.request_tools, 2);
  assert.equal(exchange.route, 'openai');
  assert.equal(exchange.upstream_url, `${upstream.base}/v1/chat/completions`);
  assert.equal(exchange.content_type, 'text/event-stream; charset=utf-8');
  assert.equal(exchange.frames.length, 15, 'one frame per event, the end marker included');
  assert.equal(exchange.timing.bytes, joined(pieces).length);
  assertMaskedHeader(exchange, 'authorization', `Bearer ${KEY}`);
  assert.equal(upstream.last.headers.authorization, `Bearer ${KEY}`, 'the upstream gets the real key');
  assert.equal(upstream.last.url, '/v1/chat/completions');
});

test('a whole chat completion with tool calls assembles as the SDK reads it', async () => {
  const body = JSON.stringify({
    id: 'chatcmpl-B2',
    object: 'chat.completion',
    created: 1700000001,
    model: 'gpt-4o-2024-08-06',
    choices: [
      {
        index: 0,
        message: {
          role: 'assistant',
          content: 'Both at once: ☀️',
          refusal: null,
          tool_calls: [
            { id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Oslo"}' } },
            { id: 'call_2', type: 'function', function: { name: 'get_time', arguments: '{"tz":"CET"}' } },
          ],
        },
        logprobs: null,
        finish_reason: 'tool_calls',
      },
    ],
    usage: { prompt_tokens: 50, completion_tokens: 20, total_tokens: 70, prompt_tokens_details: { cached_tokens: 0 }, completion_tokens_details: { reasoning_tokens: 0 } },
  });
  const pieces = cut(body, [100, 3]);
  upstream.set({ headers: JSON_HEADERS, pieces });
  const recording = recordingFetch();
  const completion = await client(recording.fetch).chat.completions.create({
    model: 'gpt-4o',
    messages: [{ role: 'user', content: 'Weather and time in Oslo?' }],
    tools: TOOLS,
  });
  const exchange = await proxy.nextEnded(PATH);

  assertDone(exchange);
  const { assembled } = exchange;
  assert.equal(assembled.model, completion.model);
  assert.equal(assembled.text, completion.choices[0].message.content);
  assert.equal(assembled.reasoning, '');
  assert.deepEqual(engineTools(exchange), sdkTools(completion.choices[0].message));
  assert.deepEqual(assembled.usage, sdkUsage(completion.usage));
  assert.equal(assembled.stop_reason, completion.choices[0].finish_reason);
  assert.deepEqual(await recording.bodies[0], joined(pieces));
  assert.equal(exchange.request_stream, null);
  assert.equal(exchange.frames.length, 1, 'the whole body is one frame');
  assert.equal(exchange.frames[0].raw, body);
  assertMaskedHeader(exchange, 'authorization', `Bearer ${KEY}`);
});

test('a rate-limit reply reaches the SDK as its error and the exchange as the decoded error', async () => {
  const body = JSON.stringify({
    error: { message: 'Rate limit reached for gpt-4o-mini.', type: 'requests', param: null, code: 'rate_limit_exceeded' },
  });
  upstream.set({ status: 429, headers: { ...JSON_HEADERS, 'retry-after': '1' }, pieces: [body] });
  const error = await client().chat.completions
    .create({ model: 'gpt-4o-mini', messages: [{ role: 'user', content: 'hi' }] })
    .then(() => null, (e) => e);
  const exchange = await proxy.nextEnded(PATH);

  assert.ok(error instanceof OpenAI.RateLimitError);
  assert.equal(exchange.state, 'error');
  assert.equal(exchange.status, 429);
  assert.equal(exchange.error, null);
  assert.deepEqual(exchange.assembled.errors, [error.error.message]);
  assert.equal(exchange.frames[0].raw, body);
});

test('a stream the SDK aborts after its first chunk ends as cancelled and frees the upstream', async () => {
  upstream.set({ headers: SSE_HEADERS, pieces: sseEvents([chunk({ role: 'assistant', content: 'Once upon' })]), hold: true });
  const stream = await client().chat.completions.create({ model: 'gpt-4o-mini', messages: [{ role: 'user', content: 'A long story' }], stream: true });
  let text = '';
  for await (const c of stream) {
    text += c.choices[0]?.delta?.content ?? '';
    break;  // leaving the loop aborts the SDK's request
  }
  const exchange = await proxy.nextEnded(PATH);
  await upstream.dropped;

  assert.equal(text, 'Once upon');
  assert.equal(exchange.state, 'cancelled');
  assert.equal(exchange.error, 'client disconnected before the stream finished');
  assert.equal(exchange.assembled.text, text);
  assert.ok(exchange.timing.total_ms !== null);
});

test('the x-upstream-base header routes the SDK without a route prefix', async () => {
  const body = JSON.stringify({
    id: 'chatcmpl-C3',
    object: 'chat.completion',
    created: 1700000002,
    model: 'local-model',
    choices: [{ index: 0, message: { role: 'assistant', content: 'Routed by header.' }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 3, completion_tokens: 4, total_tokens: 7 },
  });
  upstream.set({ headers: JSON_HEADERS, pieces: [body] });
  const sdk = new OpenAI({
    apiKey: KEY,
    baseURL: `http://127.0.0.1:${proxy.port}/v1`,
    defaultHeaders: { 'x-upstream-base': upstream.base },
    maxRetries: 0,
  });
  const completion = await sdk.chat.completions.create({ model: 'local-model', messages: [{ role: 'user', content: 'hi' }] });
  const exchange = await proxy.nextEnded('/v1/chat/completions');

  assertDone(exchange);
  assert.equal(exchange.assembled.text, completion.choices[0].message.content);
  assert.equal(exchange.route, null);
  assert.equal(exchange.upstream_url, `${upstream.base}/v1/chat/completions`);
  assert.equal(upstream.last.url, '/v1/chat/completions');
  assert.equal(upstream.last.headers['x-upstream-base'], undefined, 'the routing header is not forwarded');
});

test('a request body over the capture limit goes upstream whole and is recorded cut with a note', async () => {
  const body = JSON.stringify({
    id: 'chatcmpl-D4',
    object: 'chat.completion',
    created: 1700000003,
    model: 'gpt-4o-mini-2024-07-18',
    choices: [{ index: 0, message: { role: 'assistant', content: 'Summarised.' }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 600000, completion_tokens: 2, total_tokens: 600002 },
  });
  upstream.set({ headers: JSON_HEADERS, pieces: [body] });
  const document = 'Zürich '.repeat(300_000);  // about 2.4 MB of UTF-8 with two-byte characters
  await client().chat.completions.create({ model: 'gpt-4o-mini', messages: [{ role: 'user', content: document }] });
  const exchange = await proxy.nextEnded(PATH);

  assertDone(exchange);
  const sent = Buffer.byteLength(upstream.last.body);
  assert.equal(JSON.parse(upstream.last.body).messages[0].content, document, 'the upstream got the whole body');
  assert.equal(exchange.request_model, 'gpt-4o-mini', 'read from the whole body');
  // The first MiB as text, a character cut at the limit replaced, then the note with the length.
  const head = new TextDecoder().decode(Buffer.from(upstream.last.body).subarray(0, 1_048_576));
  assert.ok(exchange.request_body === `${head}\n\u2026 [truncated, ${sent} bytes total]`, exchange.request_body.slice(-80));
});
