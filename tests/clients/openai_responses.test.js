// The OpenAI SDK's Responses API, streamed and whole, through the proxy to a mock provider.
import './lib/loopback_only.js';

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import OpenAI from 'openai';

import { assertDone, assertMaskedHeader, joined, recordingFetch } from './lib/checks.js';
import { Proxy } from './lib/proxy.js';
import { cut, JSON_HEADERS, sseEvents, SSE_HEADERS, Upstream } from './lib/upstream.js';

const KEY = 'sk-proj-test-responses-9876QRST';
const PATH = '/openai/v1/responses';
const MODEL = 'o4-mini-2025-04-16';
const TOOLS = [
  { type: 'function', name: 'get_weather', parameters: { type: 'object', properties: { city: { type: 'string' } } }, strict: false },
  { type: 'function', name: 'get_time', parameters: { type: 'object', properties: { tz: { type: 'string' } } }, strict: false },
];
const USAGE = {
  input_tokens: 120,
  input_tokens_details: { cached_tokens: 32 },
  output_tokens: 75,
  output_tokens_details: { reasoning_tokens: 40 },
  total_tokens: 195,
};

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

function response(status, output, usage) {
  return {
    id: 'resp_68a1',
    object: 'response',
    created_at: 1750000000,
    status,
    error: null,
    incomplete_details: null,
    instructions: null,
    max_output_tokens: null,
    model: MODEL,
    output,
    parallel_tool_calls: true,
    previous_response_id: null,
    reasoning: { effort: 'medium', summary: 'auto' },
    temperature: 1.0,
    text: { format: { type: 'text' } },
    tool_choice: 'auto',
    tools: TOOLS,
    top_p: 1.0,
    truncation: 'disabled',
    usage,
    metadata: {},
  };
}

const REASONING = { id: 'rs_1', type: 'reasoning', summary: [{ type: 'summary_text', text: 'Two lookups are needed; ask both tools.' }] };
const MESSAGE = {
  id: 'msg_1',
  type: 'message',
  status: 'completed',
  role: 'assistant',
  content: [{ type: 'output_text', text: 'Checking Kraków — weather and time.', annotations: [] }],
};
const CALL_W = { id: 'fc_1', type: 'function_call', status: 'completed', call_id: 'call_w', name: 'get_weather', arguments: '{"city":"Kraków"}' };
const CALL_T = { id: 'fc_2', type: 'function_call', status: 'completed', call_id: 'call_t', name: 'get_time', arguments: '{"tz":"CET"}' };

// The documented event sequence: a reasoning summary, a message and two function calls whose
// argument deltas interleave, each event named by an "event:" line as the API sends it.
function streamEvents() {
  let seq = 0;
  const ev = (type, fields) => ({ event: type, data: { type, sequence_number: seq++, ...fields } });
  const pending = (item) => ({ ...item, status: 'in_progress' });
  return [
    ev('response.created', { response: response('in_progress', [], null) }),
    ev('response.in_progress', { response: response('in_progress', [], null) }),
    ev('response.output_item.added', { output_index: 0, item: { id: 'rs_1', type: 'reasoning', summary: [] } }),
    ev('response.reasoning_summary_part.added', { item_id: 'rs_1', output_index: 0, summary_index: 0, part: { type: 'summary_text', text: '' } }),
    ev('response.reasoning_summary_text.delta', { item_id: 'rs_1', output_index: 0, summary_index: 0, delta: 'Two lookups are needed; ' }),
    ev('response.reasoning_summary_text.delta', { item_id: 'rs_1', output_index: 0, summary_index: 0, delta: 'ask both tools.' }),
    ev('response.reasoning_summary_text.done', { item_id: 'rs_1', output_index: 0, summary_index: 0, text: REASONING.summary[0].text }),
    ev('response.reasoning_summary_part.done', { item_id: 'rs_1', output_index: 0, summary_index: 0, part: REASONING.summary[0] }),
    ev('response.output_item.done', { output_index: 0, item: REASONING }),
    ev('response.output_item.added', { output_index: 1, item: { ...pending(MESSAGE), content: [] } }),
    ev('response.content_part.added', { item_id: 'msg_1', output_index: 1, content_index: 0, part: { type: 'output_text', text: '', annotations: [] } }),
    ev('response.output_text.delta', { item_id: 'msg_1', output_index: 1, content_index: 0, delta: 'Checking Kra', logprobs: [] }),
    ev('response.output_text.delta', { item_id: 'msg_1', output_index: 1, content_index: 0, delta: 'ków — weather', logprobs: [] }),
    ev('response.output_text.delta', { item_id: 'msg_1', output_index: 1, content_index: 0, delta: ' and time.', logprobs: [] }),
    ev('response.output_text.done', { item_id: 'msg_1', output_index: 1, content_index: 0, text: MESSAGE.content[0].text, logprobs: [] }),
    ev('response.content_part.done', { item_id: 'msg_1', output_index: 1, content_index: 0, part: MESSAGE.content[0] }),
    ev('response.output_item.done', { output_index: 1, item: MESSAGE }),
    ev('response.output_item.added', { output_index: 2, item: { ...pending(CALL_W), arguments: '' } }),
    ev('response.output_item.added', { output_index: 3, item: { ...pending(CALL_T), arguments: '' } }),
    ev('response.function_call_arguments.delta', { item_id: 'fc_1', output_index: 2, delta: '{"city":' }),
    ev('response.function_call_arguments.delta', { item_id: 'fc_2', output_index: 3, delta: '{"tz":"C' }),
    ev('response.function_call_arguments.delta', { item_id: 'fc_1', output_index: 2, delta: '"Kraków"}' }),
    ev('response.function_call_arguments.delta', { item_id: 'fc_2', output_index: 3, delta: 'ET"}' }),
    ev('response.function_call_arguments.done', { item_id: 'fc_1', output_index: 2, arguments: CALL_W.arguments }),
    ev('response.function_call_arguments.done', { item_id: 'fc_2', output_index: 3, arguments: CALL_T.arguments }),
    ev('response.output_item.done', { output_index: 2, item: CALL_W }),
    ev('response.output_item.done', { output_index: 3, item: CALL_T }),
    ev('response.completed', { response: response('completed', [REASONING, MESSAGE, CALL_W, CALL_T], USAGE) }),
  ];
}

function sdkReasoning(res) {
  return res.output
    .filter((item) => item.type === 'reasoning')
    .flatMap((item) => item.summary.map((part) => part.text))
    .join('');
}

// The SDK's function calls with their positions in the output, which the engine uses as indexes.
function sdkTools(res) {
  return res.output.flatMap((item, index) =>
    item.type === 'function_call' ? [{ index, id: item.call_id, name: item.name, arguments: item.arguments }] : [],
  );
}

function sdkUsage(usage) {
  return {
    input_tokens: usage.input_tokens,
    output_tokens: usage.output_tokens,
    reasoning_tokens: usage.output_tokens_details.reasoning_tokens,
    cache_read_tokens: usage.input_tokens_details.cached_tokens,
    cache_write_tokens: null,
  };
}

function assertAssembledAs(exchange, res) {
  const { assembled } = exchange;
  assert.equal(assembled.model, res.model);
  assert.equal(assembled.text, res.output_text);
  assert.equal(assembled.reasoning, sdkReasoning(res));
  assert.deepEqual(assembled.tool_calls, sdkTools(res));
  assert.deepEqual(assembled.usage, sdkUsage(res.usage));
  assert.equal(assembled.stop_reason, res.status);
}

test('a streamed response with reasoning and interleaved function calls assembles as the SDK does', async () => {
  const pieces = cut(sseEvents(streamEvents()).join(''), [512, 5, 90]);
  upstream.set({ headers: SSE_HEADERS, pieces });
  const recording = recordingFetch();
  const stream = client(recording.fetch).responses.stream({ model: 'o4-mini', input: 'Weather and time in Kraków?', tools: TOOLS, reasoning: { summary: 'auto' } });
  // The final response is the one the completed event carries; the snapshots show what the SDK
  // itself put together from the deltas before it.
  const snapshots = { text: null, args: new Map() };
  stream.on('response.output_text.delta', (e) => {
    snapshots.text = e.snapshot;
  });
  stream.on('response.function_call_arguments.delta', (e) => {
    snapshots.args.set(e.output_index, e.snapshot);
  });
  const final = await stream.finalResponse();
  const exchange = await proxy.nextEnded(PATH);

  assertDone(exchange);
  assertAssembledAs(exchange, final);
  assert.equal(exchange.assembled.text, snapshots.text);
  assert.deepEqual(
    exchange.assembled.tool_calls.map((call) => [call.index, call.arguments]),
    [...snapshots.args.entries()],
  );
  assert.deepEqual(await recording.bodies[0], joined(pieces));
  assert.equal(exchange.frames.length, streamEvents().length);
  assert.equal(exchange.request_model, 'o4-mini');
  assert.equal(exchange.request_stream, true);
  assert.equal(exchange.request_tools, 2);
  assertMaskedHeader(exchange, 'authorization', `Bearer ${KEY}`);
  assert.equal(upstream.last.url, '/v1/responses');
});

test('a whole response assembles as the SDK reads it', async () => {
  const body = JSON.stringify(response('completed', [REASONING, MESSAGE, CALL_W, CALL_T], USAGE));
  const pieces = cut(body, [333]);
  upstream.set({ headers: JSON_HEADERS, pieces });
  const recording = recordingFetch();
  const res = await client(recording.fetch).responses.create({ model: 'o4-mini', input: 'Weather and time in Kraków?', tools: TOOLS });
  const exchange = await proxy.nextEnded(PATH);

  assertDone(exchange);
  assertAssembledAs(exchange, res);
  assert.equal(exchange.assembled.tool_calls.length, 2);
  assert.deepEqual(await recording.bodies[0], joined(pieces));
  assert.equal(exchange.timing.bytes, joined(pieces).length);
  assert.equal(exchange.frames.length, 1);
  assertMaskedHeader(exchange, 'authorization', `Bearer ${KEY}`);
});
