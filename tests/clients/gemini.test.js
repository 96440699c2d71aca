// Google's Gen AI SDK against the Gemini API, streamed with alt=sse and whole, through the proxy to
// a mock provider.
import './lib/loopback_only.js';

import { GoogleGenAI } from '@google/genai';
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { assertDone, assertMaskedHeader, exchangeTools, joined, recordingFetch } from './lib/checks.js';
import { Proxy } from './lib/proxy.js';
import { cut, JSON_HEADERS, SSE_HEADERS, Upstream } from './lib/upstream.js';

const KEY = 'AIzaSyTest-gemini-key-00001234';
const MODEL = 'gemini-2.5-flash';
const TOOLS = [
  {
    functionDeclarations: [
      { name: 'get_weather', parameters: { type: 'OBJECT', properties: { city: { type: 'STRING' } } } },
      { name: 'get_time', parameters: { type: 'OBJECT', properties: { tz: { type: 'STRING' } } } },
    ],
  },
];

let upstream;
let proxy;
let recording;
let realFetch;

before(async () => {
  upstream = await Upstream.start();
  proxy = await Proxy.start([{ prefix: 'gemini', upstream: upstream.base }]);
  // The SDK calls the global fetch; a recording one in its place shows the bytes it was handed.
  realFetch = globalThis.fetch;
  recording = recordingFetch(realFetch);
  globalThis.fetch = recording.fetch;
});

after(async () => {
  globalThis.fetch = realFetch;
  const { code } = await proxy.stop();
  await upstream.close();
  assert.equal(code, 0, 'fernmill-serve stops cleanly');
});

function client() {
  return new GoogleGenAI({ apiKey: KEY, httpOptions: { baseUrl: `http://127.0.0.1:${proxy.port}/gemini` } });
}

function candidate(parts, extra = {}) {
  return { content: { parts, role: 'model' }, index: 0, ...extra };
}

// Thought parts, text split over chunks, two function calls in one chunk and a third in a later
// one, the usage figures growing from chunk to chunk; events end in CRLF CRLF as Google's do.
const CHUNKS = [
  {
    candidates: [candidate([{ text: 'Weighing which tools ', thought: true }])],
    usageMetadata: { promptTokenCount: 31, totalTokenCount: 31 },
    modelVersion: MODEL,
    responseId: 'resp-g1',
  },
  {
    candidates: [candidate([{ text: 'to call first.', thought: true }])],
    usageMetadata: { promptTokenCount: 31, thoughtsTokenCount: 9, totalTokenCount: 40 },
    modelVersion: MODEL,
    responseId: 'resp-g1',
  },
  {
    candidates: [candidate([{ text: 'Checking Tōkyō ' }])],
    usageMetadata: { promptTokenCount: 31, candidatesTokenCount: 3, thoughtsTokenCount: 9, totalTokenCount: 43 },
    modelVersion: MODEL,
    responseId: 'resp-g1',
  },
  {
    candidates: [
      candidate([
        { text: 'and Ōsaka.' },
        { functionCall: { name: 'get_weather', args: { city: 'Tōkyō' } } },
        { functionCall: { name: 'get_time', args: { tz: 'Asia/Tokyo' } } },
      ]),
    ],
    usageMetadata: { promptTokenCount: 31, candidatesTokenCount: 12, thoughtsTokenCount: 9, totalTokenCount: 52 },
    modelVersion: MODEL,
    responseId: 'resp-g1',
  },
  {
    candidates: [candidate([{ functionCall: { name: 'get_weather', args: { city: 'Ōsaka', days: 2 } } }], { finishReason: 'STOP' })],
    usageMetadata: {
      promptTokenCount: 31,
      candidatesTokenCount: 20,
      thoughtsTokenCount: 9,
      cachedContentTokenCount: 16,
      totalTokenCount: 60,
    },
    modelVersion: MODEL,
    responseId: 'resp-g1',
  },
];

// What the SDK's own getters give for a chunk, without the warning that `text` prints for
// chunks that also hold function calls.
function sdkParts(response) {
  const parts = response.candidates?.[0]?.content?.parts ?? [];
  const text = (thought) => parts.filter((p) => typeof p.text === 'string' && !!p.thought === thought).map((p) => p.text).join('');
  return { text: text(false), reasoning: text(true), calls: response.functionCalls ?? [] };
}

function sdkUsage(usage) {
  return {
    input_tokens: usage.promptTokenCount,
    output_tokens: (usage.candidatesTokenCount ?? 0) + (usage.thoughtsTokenCount ?? 0),
    reasoning_tokens: usage.thoughtsTokenCount ?? null,
    cache_read_tokens: usage.cachedContentTokenCount ?? null,
    cache_write_tokens: null,
  };
}

function assertAssembledAs(exchange, responses) {
  const last = responses[responses.length - 1];
  const parts = responses.map(sdkParts);
  const { assembled } = exchange;
  assert.equal(assembled.model, last.modelVersion);
  assert.equal(assembled.text, parts.map((p) => p.text).join(''));
  assert.equal(assembled.reasoning, parts.map((p) => p.reasoning).join(''));
  const calls = parts.flatMap((p) => p.calls).map((call) => ({ id: call.id ?? null, name: call.name, arguments: call.args }));
  assert.deepEqual(exchangeTools(exchange), calls);
  assert.deepEqual(
    assembled.tool_calls.map((call) => call.index),
    calls.map((_, i) => i),
    'calls numbered in arrival order across chunks',
  );
  assert.deepEqual(assembled.usage, sdkUsage(last.usageMetadata));
  assert.equal(assembled.stop_reason, last.candidates[0].finishReason);
}

test('a streamed generation with thoughts and function calls assembles as the SDK reads it', async () => {
  const body = CHUNKS.map((c) => `data: ${JSON.stringify(c)}\r\n\r\n`).join('');
  const pieces = cut(body, [3, 250, 77]);
  upstream.set({ headers: SSE_HEADERS, pieces });
  const before = recording.bodies.length;
  const responses = [];
  for await (const response of await client().models.generateContentStream({
    model: MODEL,
    contents: 'Weather and time in Tōkyō and Ōsaka?',
    config: { tools: TOOLS, thinkingConfig: { includeThoughts: true } },
  })) {
    responses.push(response);
  }
  const path = `/gemini/v1beta/models/${MODEL}:streamGenerateContent`;
  const exchange = await proxy.nextEnded(path);

  assertDone(exchange);
  assert.equal(responses.length, CHUNKS.length);
  assertAssembledAs(exchange, responses);
  assert.deepEqual(await recording.bodies[before], joined(pieces));
  assert.equal(exchange.request_model, MODEL);
  assert.equal(exchange.request_stream, true);
  assert.equal(exchange.upstream_url, `${upstream.base}/v1beta/models/${MODEL}:streamGenerateContent?alt=sse`);
  assertMaskedHeader(exchange, 'x-goog-api-key', KEY);
  assert.equal(upstream.last.headers['x-goog-api-key'], KEY);
  assert.equal(upstream.last.url, `/v1beta/models/${MODEL}:streamGenerateContent?alt=sse`);
});

test('a whole generation assembles as the SDK reads it', async () => {
  const body = JSON.stringify({
    candidates: [
      candidate(
        [
          { text: 'Plan: one call.', thought: true },
          { text: 'Looking up Kyōto.' },
          { functionCall: { name: 'get_weather', args: { city: 'Kyōto', opts: { unit: 'C', hourly: false } } } },
        ],
        { finishReason: 'STOP' },
      ),
    ],
    usageMetadata: { promptTokenCount: 20, candidatesTokenCount: 11, thoughtsTokenCount: 4, totalTokenCount: 35 },
    modelVersion: MODEL,
    responseId: 'resp-g2',
  });
  const pieces = cut(body, [64]);
  upstream.set({ headers: JSON_HEADERS, pieces });
  const before = recording.bodies.length;
  const response = await client().models.generateContent({
    model: MODEL,
    contents: 'Weather in Kyōto?',
    config: { tools: TOOLS, thinkingConfig: { includeThoughts: true } },
  });
  const exchange = await proxy.nextEnded(`/gemini/v1beta/models/${MODEL}:generateContent`);

  assertDone(exchange);
  assertAssembledAs(exchange, [response]);
  assert.deepEqual(await recording.bodies[before], joined(pieces));
  assert.equal(exchange.request_model, MODEL);
  assert.equal(exchange.request_stream, false);
  assertMaskedHeader(exchange, 'x-goog-api-key', KEY);
});
