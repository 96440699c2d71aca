// The page's figures and formats, run in the page itself: times, token counts and rates, JSON.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession } from './lib/page.js';
import { summary } from './lib/records.js';

let ui;
pageSession(async (session) => {
  ui = await session.open();
});

test('ms at its edges', async () => {
  const cases = [
    [null, '\u2013'],
    [undefined, '\u2013'],
    [0, '0ms'],
    [0.4, '0ms'],
    [0.5, '1ms'],
    [187.25, '187ms'],
    [9999.4, '9999ms'],
    [9999.5, '10000ms'],
    [10000, '10.0s'],
    [12345, '12.3s'],
    [20000, '20.0s'],
    [125049.9, '125.0s'],
  ];
  const got = await ui.eval((vs) => vs.map((v) => ms(v === 'undefined' ? undefined : v)),
    cases.map(([v]) => (v === undefined ? 'undefined' : v)));
  assert.deepEqual(got, cases.map(([, want]) => want));
});

test('isLive: pending and streaming only', async () => {
  const got = await ui.eval(() => ['pending', 'streaming', 'done', 'error', 'cancelled'].map((s) => isLive({ state: s })));
  assert.deepEqual(got, [true, true, false, false, false]);
});

const live = (chars, reported, more = {}) => summary({
  state: 'streaming', status: 200,
  timing: { ttft_ms: 300, last_token_ms: 800, output_chars: chars, ...more },
  usage: { output_tokens: reported },
  output_tokens: null, tokens_per_sec: null,
});

const done = (fields) => summary({ state: 'done', status: 200, ...fields });

// [name, summary, liveTokens, fmtTokens, fmtTps]
const tokenCases = [
  ['live, 10 chars, placeholder count 1', live(10, 1), { n: 3, est: true }, '~3', '6.0'],
  ['live, 10 chars, count 3 reaches the estimate', live(10, 3), { n: 3, est: false }, '3', '6.0'],
  ['live, 10 chars, count 7 above the estimate', live(10, 7), { n: 7, est: false }, '7', '14.0'],
  ['live, no chars, no count', live(0, null), null, '\u2013', '\u2013'],
  ['live, no chars, count 5', live(0, 5), { n: 5, est: false }, '5', '10.0'],
  ['live, 9 chars round up to 3', live(9, null), { n: 3, est: true }, '~3', '6.0'],
  ['live, one token has no rate', live(4, null), { n: 1, est: true }, '~1', '\u2013'],
  ['live, 40 chars, 10 tokens 500 ms apart', live(40, null), { n: 10, est: true }, '~10', '20.0'],
  ['live, token times 1 ms apart', live(40, null, { ttft_ms: 100, last_token_ms: 101 }), { n: 10, est: true }, '~10', '10000.0'],
  ['live, token times 0.5 ms apart', live(40, null, { ttft_ms: 100, last_token_ms: 100.5 }), { n: 10, est: true }, '~10', '\u2013'],
  ['live, no first token time', live(40, null, { ttft_ms: null }), { n: 10, est: true }, '~10', '\u2013'],
  ['done, own rate', done({ output_tokens: 42, tokens_per_sec: 37.25, timing: { ttft_ms: 100, last_token_ms: 600 } }), { n: 42, est: false }, '42', '37.3'],
  ['done, estimated count', done({ output_tokens: 12, tokens_estimated: true, tokens_per_sec: 24, timing: { ttft_ms: 100, last_token_ms: 600 } }), { n: 12, est: true }, '~12', '24.0'],
  ['done, no rate: worked out from its tokens and times', done({ output_tokens: 10, tokens_per_sec: null, timing: { ttft_ms: 100, last_token_ms: 600 } }), { n: 10, est: false }, '10', '20.0'],
  ['done, no count', done({ output_tokens: null, tokens_per_sec: null }), null, '\u2013', '\u2013'],
  ['done, reported 0', done({ output_tokens: 0, tokens_per_sec: null, timing: { ttft_ms: 100, last_token_ms: 600 } }), { n: 0, est: false }, '0', '\u2013'],
];

for (const [name, s, tokens, fmt, tps] of tokenCases) {
  test(`token figures: ${name}`, async () => {
    const got = await ui.eval((x) => [liveTokens(x), fmtTokens(x), fmtTps(x)], s);
    assert.deepEqual(got, [tokens, fmt, tps]);
  });
}

test('token figures of a full exchange record: none when finished, the estimate when live', async () => {
  const got = await ui.eval(() => {
    const base = { output_chars: 40 };
    const finished = { state: 'done', timing: { ttft_ms: 10, last_token_ms: 510, ...base }, assembled: { usage: { output_tokens: 10 } } };
    const streaming = { state: 'streaming', timing: { ttft_ms: 10, last_token_ms: 510, ...base }, assembled: { usage: { output_tokens: 10 } } };
    return [fmtTokens(finished), fmtTps(finished), fmtTokens(streaming), fmtTps(streaming)];
  });
  assert.deepEqual(got, ['\u2013', '\u2013', '~10', '20.0']);
});

test('prettyJson', async () => {
  const cases = [
    ['', ''],
    ['{"a":1}', '{\n  "a": 1\n}'],
    ['  [1, {"b": null}] ', '[\n  1,\n  {\n    "b": null\n  }\n]'],
    ['{"city": "Lis', '{"city": "Lis'],
    ['not json', 'not json'],
    ['data: [DONE]', 'data: [DONE]'],
    ['"text"', '"text"'],
  ];
  const got = await ui.eval((cs) => cs.map(([t]) => prettyJson(t)), cases);
  assert.deepEqual(got, cases.map(([, want]) => want));
});

test('output characters count code points; only the output kinds count as output', async () => {
  const got = await ui.eval(() => [
    outputChars({ kind: 'text', text: 'ab\u{1F600}' }),
    outputChars({ kind: 'reasoning', text: 'h\u00e9llo' }),
    outputChars({ kind: 'tool_args', text: '{"a":1}' }),
    outputChars({ kind: 'tool_start', index: 0, id: 'x', name: 'f' }),
    outputChars({ kind: 'error', message: 'boom' }),
    ['text', 'reasoning', 'tool_start', 'tool_args', 'usage', 'stop', 'model', 'error'].map((k) => isOutput({ kind: k })),
  ]);
  assert.deepEqual(got, [3, 5, 7, 0, 0, [true, true, true, true, false, false, false, false]]);
});

test('constants', async () => {
  assert.deepEqual(await ui.eval(() => [MAX_ROWS, MAX_RAW_FRAMES_SHOWN]), [500, 5000]);
});
