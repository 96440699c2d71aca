// The records that reach the page (Exchange, ExchangeSummary, ProxyEvent, ProxyStatus), built
// with every key, in the shell's key order, and a small capture recorder that turns a provider's
// stream into snapshots and live events the way the engine produces them.

export const EXCHANGE_KEYS = [
  'id', 'started_at', 'method', 'path', 'route', 'upstream_url', 'request_model',
  'request_stream', 'request_tools', 'request_headers', 'request_body', 'state', 'status',
  'content_type', 'response_headers', 'error', 'timing', 'assembled', 'frames', 'frames_dropped',
  'marks', 'seq',
];
export const SUMMARY_KEYS = [
  'id', 'started_at', 'method', 'path', 'route', 'upstream_url', 'model', 'request_stream',
  'state', 'status', 'content_type', 'error', 'timing', 'usage', 'output_tokens',
  'tokens_estimated', 'tokens_per_sec', 'stop_reason', 'tool_calls',
];
export const TIMING_KEYS = [
  'ttfb_ms', 'ttft_ms', 'last_token_ms', 'total_ms', 'max_gap_ms', 'chunks', 'events', 'bytes',
  'output_chars',
];
export const USAGE_KEYS = [
  'input_tokens', 'output_tokens', 'reasoning_tokens', 'cache_read_tokens', 'cache_write_tokens',
];
export const ASSEMBLED_KEYS = ['model', 'text', 'reasoning', 'tool_calls', 'usage', 'stop_reason', 'errors'];
export const TOOL_CALL_KEYS = ['index', 'id', 'name', 'arguments'];

// An object with exactly `keys`, in their order: the given fields over the defaults. An unknown
// field is a mistake in the test.
function record(keys, defaults, fields = {}) {
  for (const k of Object.keys(fields)) {
    if (!keys.includes(k)) throw new Error(`unknown key ${k}`);
  }
  const out = {};
  for (const k of keys) out[k] = k in fields ? fields[k] : defaults[k];
  return out;
}

export function timing(fields) {
  return record(TIMING_KEYS, {
    ttfb_ms: null, ttft_ms: null, last_token_ms: null, total_ms: null, max_gap_ms: 0,
    chunks: 0, events: 0, bytes: 0, output_chars: 0,
  }, fields);
}

export function usage(fields) {
  return record(USAGE_KEYS, {
    input_tokens: null, output_tokens: null, reasoning_tokens: null, cache_read_tokens: null,
    cache_write_tokens: null,
  }, fields);
}

export function toolCall(fields) {
  return record(TOOL_CALL_KEYS, { index: 0, id: null, name: null, arguments: '' }, fields);
}

export function assembled(fields = {}) {
  const f = { ...fields };
  if (f.usage && !Array.isArray(f.usage)) f.usage = usage(f.usage);
  if (f.tool_calls) f.tool_calls = f.tool_calls.map(toolCall);
  return record(ASSEMBLED_KEYS, {
    model: null, text: '', reasoning: '', tool_calls: [], usage: usage(), stop_reason: null, errors: [],
  }, f);
}

const STARTED_AT = Date.UTC(2025, 2, 14, 9, 26, 53);

export function exchange(fields = {}) {
  const f = { ...fields };
  if (f.timing) f.timing = timing(f.timing);
  if (f.assembled) f.assembled = assembled(f.assembled);
  return record(EXCHANGE_KEYS, {
    id: 1,
    started_at: STARTED_AT,
    method: 'POST',
    path: '/openai/v1/chat/completions',
    route: 'openai',
    upstream_url: 'https://api.openai.com/v1/chat/completions',
    request_model: 'gpt-4o-mini',
    request_stream: true,
    request_tools: null,
    request_headers: [
      ['host', '127.0.0.1:8787'],
      ['content-type', 'application/json'],
      ['authorization', '\u2022\u2022\u2022\u2022Qz9w'],
      ['user-agent', 'OpenAI/JS 6.49.0'],
    ],
    request_body: '{"model":"gpt-4o-mini","stream":true,"messages":[{"role":"user","content":"Say hello"}]}',
    state: 'pending',
    status: null,
    content_type: null,
    response_headers: [],
    error: null,
    timing: timing(),
    assembled: assembled(),
    frames: [],
    frames_dropped: 0,
    marks: [],
    seq: 0,
  }, f);
}

// The summary of an exchange, derived as the store derives it.
export function summarize(ex) {
  const a = ex.assembled;
  let outputTokens = null;
  let estimated = false;
  if (a.usage.output_tokens !== null) {
    outputTokens = a.usage.output_tokens;
  } else if (ex.timing.output_chars > 0) {
    outputTokens = Math.ceil(ex.timing.output_chars / 4);
    estimated = true;
  }
  let tps = null;
  const { ttft_ms: first, last_token_ms: last } = ex.timing;
  if (outputTokens !== null && first !== null && last !== null && last - first > 1 && outputTokens >= 2) {
    tps = outputTokens / ((last - first) / 1000);
  }
  return record(SUMMARY_KEYS, {}, {
    id: ex.id,
    started_at: ex.started_at,
    method: ex.method,
    path: ex.path,
    route: ex.route,
    upstream_url: ex.upstream_url,
    model: a.model !== null ? a.model : ex.request_model,
    request_stream: ex.request_stream,
    state: ex.state,
    status: ex.status,
    content_type: ex.content_type,
    error: ex.error !== null ? ex.error : a.errors.length > 0 ? a.errors[0] : null,
    timing: { ...ex.timing },
    usage: { ...a.usage },
    output_tokens: outputTokens,
    tokens_estimated: estimated,
    tokens_per_sec: tps,
    stop_reason: a.stop_reason,
    tool_calls: a.tool_calls.length,
  });
}

export function summary(fields = {}) {
  const { timing: t, usage: u, output_tokens, tokens_estimated, tokens_per_sec, tool_calls, model, stop_reason, ...rest } = fields;
  const s = summarize(exchange(rest));
  if (t) s.timing = timing(t);
  if (u) s.usage = usage(u);
  if (model !== undefined) s.model = model;
  if (stop_reason !== undefined) s.stop_reason = stop_reason;
  if (output_tokens !== undefined) s.output_tokens = output_tokens;
  if (tokens_estimated !== undefined) s.tokens_estimated = tokens_estimated;
  if (tokens_per_sec !== undefined) s.tokens_per_sec = tokens_per_sec;
  if (tool_calls !== undefined) s.tool_calls = tool_calls;
  return s;
}

// ---- Events and increments ------------------------------------------------------------------

export const ev = {
  started: (s) => ({ type: 'started', summary: s }),
  updated: (s) => ({ type: 'updated', summary: s }),
  frame: (id, seq, t_ms, raw) => ({ type: 'frame', id, seq, frame: { t_ms, raw } }),
  delta: (id, seq, t_ms, delta) => ({ type: 'delta', id, seq, t_ms, delta }),
  cleared: () => ({ type: 'cleared' }),
};

export const d = {
  text: (text) => ({ kind: 'text', text }),
  reasoning: (text) => ({ kind: 'reasoning', text }),
  toolStart: (index, id = null, name = null) => ({ kind: 'tool_start', index, id, name }),
  toolArgs: (index, text) => ({ kind: 'tool_args', index, text }),
  usage: (fields) => ({ kind: 'usage', usage: usage(fields) }),
  stop: (reason) => ({ kind: 'stop', reason }),
  model: (model) => ({ kind: 'model', model }),
  error: (message) => ({ kind: 'error', message }),
};

export function status(fields = {}) {
  const config = {
    bind: '127.0.0.1',
    port: 8787,
    routes: DEFAULT_ROUTES.map((r) => ({ ...r })),
    ...(fields.config || {}),
  };
  return {
    running: 'running' in fields ? fields.running : true,
    address: 'address' in fields ? fields.address : `${config.bind}:${config.port}`,
    error: 'error' in fields ? fields.error : null,
    config: { bind: config.bind, port: config.port, routes: config.routes },
  };
}

export const DEFAULT_ROUTES = [
  { prefix: 'openai', upstream: 'https://api.openai.com' },
  { prefix: 'anthropic', upstream: 'https://api.anthropic.com' },
  { prefix: 'gemini', upstream: 'https://generativelanguage.googleapis.com' },
  { prefix: 'ollama', upstream: 'http://127.0.0.1:11434' },
  { prefix: 'openrouter', upstream: 'https://openrouter.ai/api' },
  { prefix: 'groq', upstream: 'https://api.groq.com/openai' },
  { prefix: 'mistral', upstream: 'https://api.mistral.ai' },
  { prefix: 'deepseek', upstream: 'https://api.deepseek.com' },
  { prefix: 'together', upstream: 'https://api.together.xyz' },
  { prefix: 'fireworks', upstream: 'https://api.fireworks.ai/inference' },
  { prefix: 'xai', upstream: 'https://api.x.ai' },
  { prefix: 'perplexity', upstream: 'https://api.perplexity.ai' },
  { prefix: 'cerebras', upstream: 'https://api.cerebras.ai' },
  { prefix: 'lmstudio', upstream: 'http://127.0.0.1:1234' },
  { prefix: 'vllm', upstream: 'http://127.0.0.1:8000' },
];

// ---- Capture recorder -----------------------------------------------------------------------

const OUTPUT_KINDS = new Set(['text', 'reasoning', 'tool_start', 'tool_args']);

function chars(delta) {
  return delta.kind === 'text' || delta.kind === 'reasoning' || delta.kind === 'tool_args'
    ? [...delta.text].length : 0;
}

// Folds one increment into an assembled record, as the engine's assembly does.
export function fold(a, delta) {
  const call = (index) => {
    let c = a.tool_calls.find((x) => x.index === index);
    if (!c) {
      c = toolCall({ index });
      a.tool_calls.push(c);
    }
    return c;
  };
  switch (delta.kind) {
    case 'text': a.text += delta.text; break;
    case 'reasoning': a.reasoning += delta.text; break;
    case 'tool_start': {
      const c = call(delta.index);
      if (delta.id !== null) c.id = delta.id;
      if (delta.name !== null) c.name = delta.name;
      break;
    }
    case 'tool_args': call(delta.index).arguments += delta.text; break;
    case 'usage':
      for (const k of USAGE_KEYS) if (delta.usage[k] !== null) a.usage[k] = delta.usage[k];
      break;
    case 'stop': a.stop_reason = delta.reason; break;
    case 'model': a.model = delta.model; break;
    case 'error': a.errors.push(delta.message); break;
    default: break;
  }
}

// Records one exchange step by step and hands out the events of each step and snapshots of the
// record between steps.
export class Recorder {
  constructor(fields = {}) {
    this.ex = exchange(fields);
  }

  snapshot() {
    return structuredClone(this.ex);
  }

  summary() {
    return summarize(this.ex);
  }

  started() {
    return ev.started(this.summary());
  }

  head(t, status, contentType, headers = []) {
    const ex = this.ex;
    ex.timing.ttfb_ms = t;
    ex.status = status;
    ex.content_type = contentType;
    ex.response_headers = [['content-type', contentType], ...headers];
    ex.state = 'streaming';
    return ev.updated(this.summary());
  }

  // One body chunk: its frames and increments. Returns its events: the frames, then the deltas,
  // then an "updated" when the step first named the model.
  chunk(t, frames, deltas = []) {
    const ex = this.ex;
    ex.seq += 1;
    const seq = ex.seq;
    const tm = ex.timing;
    tm.chunks += 1;
    tm.events += frames.length;
    tm.bytes += frames.reduce((n, raw) => n + Buffer.byteLength(raw) + 2, 0);
    const events = [];
    for (const raw of frames) {
      if (ex.frames.length < 20000) ex.frames.push({ t_ms: t, raw });
      else ex.frames_dropped += 1;
      events.push(ev.frame(ex.id, seq, t, raw));
    }
    const modelBefore = ex.assembled.model;
    let stepChars = 0;
    let output = false;
    for (const delta of deltas) {
      fold(ex.assembled, delta);
      if (OUTPUT_KINDS.has(delta.kind)) output = true;
      stepChars += chars(delta);
      events.push(ev.delta(ex.id, seq, t, delta));
    }
    if (output) {
      if (tm.ttft_ms === null) tm.ttft_ms = t;
      if (tm.last_token_ms !== null) tm.max_gap_ms = Math.max(tm.max_gap_ms, t - tm.last_token_ms);
      tm.last_token_ms = t;
      tm.output_chars += stepChars;
      if (ex.marks.length < 20000) ex.marks.push({ t_ms: t, chars: stepChars });
    }
    if (modelBefore === null && ex.assembled.model !== null) events.push(ev.updated(this.summary()));
    return events;
  }

  finish(t, state = 'done', error = null) {
    this.ex.timing.total_ms = t;
    this.ex.state = state;
    if (error !== null) this.ex.error = error;
    return ev.updated(this.summary());
  }
}

// ---- Realistic provider streams -------------------------------------------------------------

// Steps of one stream: the events of each step with the record's snapshot and summary after it.
function script(rec) {
  const steps = [];
  const add = (events) => steps.push({ events, snapshot: rec.snapshot(), summary: rec.summary() });
  return { steps, add };
}

// The events of steps `from` to `to` (inclusive), in order.
export function eventsOf(steps, from = 0, to = steps.length - 1) {
  return steps.slice(from, to + 1).flatMap((st) => st.events);
}

// An OpenAI chat completion streamed as server-sent events: the words of `text`, one chunk each,
// `gap` ms apart, then the finish reason and the usage.
export function openaiChat({ id = 1, text = 'Hello! How can I help you today?', model = 'gpt-4o-mini-2024-07-18', t0 = 212.4, gap = 18.5, ...fields } = {}) {
  const rec = new Recorder({ id, ...fields });
  const { steps, add } = script(rec);
  add([rec.started()]);
  add([rec.head(t0, 200, 'text/event-stream; charset=utf-8', [['openai-processing-ms', '187'], ['x-request-id', 'req_8f2c1a']])]);
  const chunkJson = (delta, finish = null, extra = {}) => JSON.stringify({
    id: 'chatcmpl-B9x2kQ', object: 'chat.completion.chunk', created: 1741944413, model,
    choices: [{ index: 0, delta, logprobs: null, finish_reason: finish }], ...extra,
  });
  let t = t0 + 40;
  add(rec.chunk(t, [`data: ${chunkJson({ role: 'assistant', content: '' })}`], [d.model(model)]));
  const words = text.match(/\S+\s*/g) || [];
  for (const w of words) {
    t += gap;
    add(rec.chunk(t, [`data: ${chunkJson({ content: w })}`], [d.text(w)]));
  }
  t += gap;
  add(rec.chunk(t, [`data: ${chunkJson({}, 'stop')}`], [d.stop('stop')]));
  const outTokens = Math.max(1, Math.ceil([...text].length / 4));
  t += 2;
  add(rec.chunk(t, [
    `data: ${JSON.stringify({ id: 'chatcmpl-B9x2kQ', object: 'chat.completion.chunk', created: 1741944413, model, choices: [], usage: { prompt_tokens: 11, completion_tokens: outTokens, total_tokens: 11 + outTokens } })}`,
    'data: [DONE]',
  ], [d.usage({ input_tokens: 11, output_tokens: outTokens })]));
  add([rec.finish(t + 1.3)]);
  return { rec, steps };
}

// An Anthropic message with thinking, text and one tool call, as server-sent events.
export function anthropicToolUse({ id = 2, t0 = 402.7, ...fields } = {}) {
  const rec = new Recorder({
    id,
    path: '/anthropic/v1/messages',
    route: 'anthropic',
    upstream_url: 'https://api.anthropic.com/v1/messages',
    request_model: 'claude-sonnet-4-5',
    request_tools: 1,
    request_headers: [
      ['host', '127.0.0.1:8787'],
      ['content-type', 'application/json'],
      ['x-api-key', '\u2022\u2022\u2022\u2022h3Lk'],
      ['anthropic-version', '2023-06-01'],
    ],
    request_body: JSON.stringify({
      model: 'claude-sonnet-4-5', max_tokens: 1024, stream: true,
      thinking: { type: 'enabled', budget_tokens: 512 },
      tools: [{ name: 'get_weather', description: 'Current weather for a city', input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] } }],
      messages: [{ role: 'user', content: 'What is the weather in Lisbon?' }],
    }),
    ...fields,
  });
  const sse = (event, data) => `event: ${event}\ndata: ${JSON.stringify(data)}`;
  const { steps, add } = script(rec);
  add([rec.started()]);
  add([rec.head(t0, 200, 'text/event-stream; charset=utf-8', [['request-id', 'req_011CQ4'], ['anthropic-organization-id', 'org-7c1e']])]);
  let t = t0 + 55;
  add(rec.chunk(t, [sse('message_start', { type: 'message_start', message: { id: 'msg_01XFD', type: 'message', role: 'assistant', model: 'claude-sonnet-4-5-20250929', content: [], stop_reason: null, usage: { input_tokens: 412, cache_read_input_tokens: 128, output_tokens: 1 } } })],
    [d.model('claude-sonnet-4-5-20250929'), d.usage({ input_tokens: 412, output_tokens: 1, cache_read_tokens: 128 })]));
  const thinking = ['The user wants the weather ', 'in Lisbon. I should call ', 'get_weather with city Lisbon.'];
  for (const part of thinking) {
    t += 31;
    add(rec.chunk(t, [sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'thinking_delta', thinking: part } })], [d.reasoning(part)]));
  }
  t += 24;
  add(rec.chunk(t, [sse('content_block_delta', { type: 'content_block_delta', index: 1, delta: { type: 'text_delta', text: "I'll check the current weather in Lisbon." } })], [d.text("I'll check the current weather in Lisbon.")]));
  t += 410; // the model pauses before the tool call
  add(rec.chunk(t, [sse('content_block_start', { type: 'content_block_start', index: 2, content_block: { type: 'tool_use', id: 'toolu_01A09q90qw', name: 'get_weather', input: {} } })], [d.toolStart(2, 'toolu_01A09q90qw', 'get_weather')]));
  for (const part of ['{"city": ', '"Lisbon"}']) {
    t += 19;
    add(rec.chunk(t, [sse('content_block_delta', { type: 'content_block_delta', index: 2, delta: { type: 'input_json_delta', partial_json: part } })], [d.toolArgs(2, part)]));
  }
  t += 12;
  add(rec.chunk(t, [
    sse('message_delta', { type: 'message_delta', delta: { stop_reason: 'tool_use', stop_sequence: null }, usage: { output_tokens: 89 } }),
    sse('message_stop', { type: 'message_stop' }),
  ], [d.stop('tool_use'), d.usage({ output_tokens: 89, reasoning_tokens: 41 })]));
  add([rec.finish(t + 2.1)]);
  return { rec, steps };
}
