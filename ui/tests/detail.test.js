// The detail view: head and metrics, the Stream tab with its notes, cursor and tool calls, the
// raw events and their limit, the request and response, tabs and following the stream.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession } from './lib/page.js';
import { openaiChat, anthropicToolUse, eventsOf, exchange, summarize, summary, ev, d } from './lib/records.js';

const session = pageSession();
const page = session.page;

// Opens `ex` in the detail, with its summary in the list unless `listed` is false.
async function openDetail(ex, body, { listed = true, list, tab } = {}) {
  const rows = list || (listed ? [summarize(ex)] : [summary({ id: ex.id + 1000 })]);
  await page({ list: rows, exchanges: [ex] }, async (ui) => {
    await ui.eval((id) => select(id), ex.id);
    await ui.settle();
    if (tab) {
      await ui.page.click(`.tabs button:text-is("${tab}")`);
      await ui.frame();
      await ui.drawn();
    }
    await body(ui);
  });
}

const anthropic = anthropicToolUse({ id: 2 }).steps;

const metricCases = [
  ['a finished tool-use message', anthropic.at(-1).snapshot, true, {
    status: '200 done', TTFB: '403ms', TTFT: '489ms', total: '1037ms', 'output tokens': '89 (41 reasoning)',
    'tok/s': '166.7', 'max gap': '410ms', 'input tokens': '412', 'cache read': '128', events: '10', 'stop reason': 'tool_use',
  }, ''],
  ['a live one that has no status yet', exchange({ id: 3, state: 'pending' }), true, {
    status: '\u2026 pending', TTFB: '\u2013', TTFT: '\u2013', total: '\u2026', 'output tokens': '\u2013',
    'tok/s': '\u2013', 'max gap': '0ms', 'input tokens': '\u2013', 'cache read': '\u2013', events: '0', 'stop reason': '\u2026',
  }, ''],
  ['one that ended in error without a status', exchange({
    id: 4, state: 'error', error: 'error sending request for url (https://api.openai.com/v1/chat/completions): connection refused',
    timing: { total_ms: 2.6 },
  }), true, {
    status: '\u2026 error', TTFB: '\u2013', TTFT: '\u2013', total: '3ms', 'output tokens': '\u2013',
    'tok/s': '\u2013', 'max gap': '0ms', 'input tokens': '\u2013', 'cache read': '\u2013', events: '0', 'stop reason': '\u2013',
  }, 'error sending request for url (https://api.openai.com/v1/chat/completions): connection refused'],
  ['decoded errors and a reasoning count of 0', exchange({
    id: 5, state: 'error', status: 200, timing: { ttfb_ms: 88, total_ms: 91 },
    assembled: { errors: ['Overloaded', 'second'], usage: { input_tokens: 20, output_tokens: 0, reasoning_tokens: 0 } },
  }), true, {
    status: '200 error', TTFB: '88ms', TTFT: '\u2013', total: '91ms', 'output tokens': '0',
    'tok/s': '\u2013', 'max gap': '0ms', 'input tokens': '20', 'cache read': '\u2013', events: '0', 'stop reason': '\u2013',
  }, 'Overloaded'],
  ['20,000 frames kept and 37 dropped', exchange({
    id: 6, state: 'done', status: 200, timing: { events: 20037, total_ms: 65000 },
    frames: Array.from({ length: 20000 }, (_, i) => ({ t_ms: i, raw: `data: ${i}` })), frames_dropped: 37,
  }), true, { events: '20037', total: '65.0s' }, ''],
  ['more events counted than kept and dropped', exchange({
    id: 7, state: 'done', status: 200, timing: { events: 45 },
    frames: [{ t_ms: 1, raw: 'data: {}' }], frames_dropped: 0,
  }), true, { events: '45' }, ''],
  ['a finished exchange that the list does not hold', anthropic.at(-1).snapshot, false, {
    status: '200 done', 'output tokens': '\u2013 (41 reasoning)', 'tok/s': '\u2013', 'input tokens': '412',
  }, ''],
];

for (const [name, ex, listed, want, error] of metricCases) {
  test(`metrics: ${name}`, async () => {
    await openDetail(ex, async (ui) => {
      const got = await ui.metrics();
      assert.deepEqual(Object.keys(got), ['status', 'TTFB', 'TTFT', 'total', 'output tokens', 'tok/s', 'max gap', 'input tokens', 'cache read', 'events', 'stop reason']);
      for (const [label, value] of Object.entries(want)) assert.equal(got[label], value, label);
      assert.equal(await ui.textContent('.d-error'), error);
      assert.equal(await ui.textContent('.d-title'), `${ex.method} ${ex.path}`);
      assert.equal(await ui.textContent('.d-title.muted'), `\u2192 ${ex.upstream_url}`);
    }, { listed });
  });
}

test('tabs: five, Stream first and active; a click rebuilds the pane and keeps the selection', async () => {
  await openDetail(anthropic.at(-1).snapshot, async (ui) => {
    const tabs = () => ui.eval(() => Array.from(document.querySelectorAll('.tabs button'), (b) => [b.textContent, b.className]));
    assert.deepEqual(await tabs(), [['Stream', 'active'], ['Timeline', ''], ['Raw events', ''], ['Request', ''], ['Response', '']]);
    // Until the next frame the metrics of the new build show their starting dash.
    const rightAfter = await ui.eval(() => {
      refs.tabs.raw.click();
      return Array.from(document.querySelectorAll('.metric b'), (b) => b.textContent);
    });
    assert.deepEqual(rightAfter, Array(11).fill('\u2013'));
    await ui.frame();
    assert.equal((await ui.metrics()).status, '200 done');
    assert.deepEqual((await tabs()).map(([, c]) => c), ['', '', 'active', '', '']);
    assert.equal(await ui.eval(() => state.tab), 'raw');
    assert.equal(await ui.eval(() => state.selected), 2);
    assert.equal(await ui.eval(() => document.querySelectorAll('.frames .frame').length), 10);
  });
});

test('the tab stays when another exchange is selected', async () => {
  const a = anthropic.at(-1).snapshot;
  const b = openaiChat({ id: 1 }).steps.at(-1).snapshot;
  await page({ list: [summarize(a), summarize(b)], exchanges: [a, b] }, async (ui) => {
    await ui.clickRow(2);
    await ui.settle();
    await ui.page.click('.tabs button:text-is("Request")');
    await ui.clickRow(1);
    await ui.settle();
    assert.equal(await ui.eval(() => document.querySelector('.tabs .active').textContent), 'Request');
    assert.match(await ui.text('.pane'), /gpt-4o-mini/);
  });
});

test('Stream: reasoning, output and tool calls of a finished message', async () => {
  await openDetail(anthropic.at(-1).snapshot, async (ui) => {
    const view = await ui.eval(() => Array.from(document.querySelectorAll('.pane > *'), (n) => ({
      cls: n.className,
      heading: n.querySelector('h4')?.textContent,
      text: n.querySelector(':scope > pre')?.textContent,
    })));
    assert.deepEqual(view, [
      { cls: 'block reasoning', heading: 'Reasoning', text: 'The user wants the weather in Lisbon. I should call get_weather with city Lisbon.' },
      { cls: 'block', heading: 'Output', text: "I'll check the current weather in Lisbon." },
      { cls: 'block', heading: 'Tool calls', text: undefined },
      { cls: 'muted', heading: undefined, text: undefined },
    ]);
    const tools = await ui.eval(() => Array.from(document.querySelectorAll('.tool'), (t) => ({
      name: t.querySelector('.name').textContent,
      id: t.querySelector('.muted').textContent,
      args: t.querySelector('pre').textContent,
      cursor: t.querySelector('pre').classList.contains('cursor'),
    })));
    assert.deepEqual(tools, [{ name: 'get_weather', id: '  toolu_01A09q90qw', args: '{\n  "city": "Lisbon"\n}', cursor: false }]);
    assert.equal(await ui.textContent('.pane > .muted'), '');
    assert.equal(await ui.eval(() => document.querySelector('.block:not(.reasoning) pre').classList.contains('cursor')), false);
  });
});

test('Stream: the notes for no output, live and finished', async () => {
  const cases = [
    [exchange({ id: 1, state: 'streaming', status: 200 }), 'Waiting for the first token\u2026'],
    [exchange({ id: 1, state: 'pending' }), 'Waiting for the first token\u2026'],
    [exchange({ id: 1, state: 'done', status: 200 }), 'No decoded output. Check the Raw events and Response tabs.'],
    [exchange({ id: 1, state: 'error', status: 500 }), 'No decoded output. Check the Raw events and Response tabs.'],
  ];
  for (const [ex, note] of cases) {
    await openDetail(ex, async (ui) => {
      assert.equal(await ui.textContent('.pane > .muted'), note);
      const hidden = await ui.eval(() => Array.from(document.querySelectorAll('.pane > .block'), (b) => b.classList.contains('hidden')));
      assert.deepEqual(hidden, [true, true, true]);
    });
  }
});

test('Stream: the output grows live with the cursor; tool calls show raw arguments until they parse', async () => {
  const { steps } = anthropicToolUse({ id: 2 });
  const snap = steps[2].snapshot; // message_start only
  await page({ list: [steps[2].summary], exchanges: [snap] }, async (ui) => {
    await ui.clickRow(2);
    await ui.settle();
    const look = () => ui.eval(() => ({
      text: document.querySelector('.block:not(.reasoning) pre').textContent,
      cursor: document.querySelector('.block:not(.reasoning) pre').className,
      reasoning: document.querySelector('.block.reasoning pre').textContent,
      hidden: Array.from(document.querySelectorAll('.pane > .block'), (b) => b.classList.contains('hidden')),
      tools: Array.from(document.querySelectorAll('.tool'), (t) => [t.querySelector('.name').textContent, t.querySelector('pre').textContent, t.querySelector('pre').className]),
      note: document.querySelector('.pane > .muted').textContent,
    }));
    assert.deepEqual(await look(), { text: '', cursor: 'cursor', reasoning: '', hidden: [true, true, true], tools: [], note: 'Waiting for the first token\u2026' });
    await ui.emit(eventsOf(steps, 3, 4));
    await ui.frame();
    let v = await look();
    assert.equal(v.reasoning, 'The user wants the weather in Lisbon. I should call ');
    assert.deepEqual(v.hidden, [false, true, true]);
    assert.equal(v.note, '');
    await ui.emit(eventsOf(steps, 5, 8));
    await ui.frame();
    v = await look();
    assert.equal(v.text, "I'll check the current weather in Lisbon.");
    assert.equal(v.cursor, 'cursor');
    assert.deepEqual(v.tools, [['get_weather', '{"city": ', 'cursor']]);
    await ui.emit(steps[9].events);
    await ui.frame();
    assert.deepEqual((await look()).tools, [['get_weather', '{\n  "city": "Lisbon"\n}', 'cursor']]);
    await ui.emit(eventsOf(steps, 10));
    await ui.frame();
    v = await look();
    assert.equal(v.cursor, '');
    assert.deepEqual(v.tools, [['get_weather', '{\n  "city": "Lisbon"\n}', '']]);
    assert.equal((await ui.metrics())['stop reason'], 'tool_use');
  });
});

test('Stream: an unnamed tool call, an empty id, and the cursor on the last call only', async () => {
  const ex = exchange({
    id: 8, state: 'streaming', status: 200,
    assembled: { tool_calls: [{ index: 0, id: '', name: null, arguments: '{}' }, { index: 1, id: 'call_b', name: 'search', arguments: '{"q": "tarn' }] },
  });
  await openDetail(ex, async (ui) => {
    const tools = await ui.eval(() => Array.from(document.querySelectorAll('.tool'), (t) => [
      t.querySelector('.name').textContent, t.querySelector('.muted').textContent, t.querySelector('pre').textContent, t.querySelector('pre').className,
    ]));
    assert.deepEqual(tools, [['(unnamed)', '', '{}', ''], ['search', '  call_b', '{"q": "tarn', 'cursor']]);
  });
});

test('Raw events: rows with their times, appended as frames arrive', async () => {
  const { steps } = openaiChat({ id: 1 });
  await page({ list: [steps[4].summary], exchanges: [steps[4].snapshot] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    await ui.page.click('.tabs button:text-is("Raw events")');
    await ui.frame();
    const frames = () => ui.eval(() => Array.from(document.querySelectorAll('.frames .frame, .frames > .muted'), (f) => {
      f.marker ??= Math.random();
      return { cls: f.className, t: f.querySelector('.t')?.textContent, raw: f.querySelector('pre')?.textContent, marker: f.marker };
    }));
    const first = await frames();
    assert.deepEqual(first.map((f) => f.t), ['+252ms', '+271ms', '+289ms']);
    assert.equal(first[1].raw, steps[3].snapshot.frames[1].raw);
    assert.deepEqual(first.map((f) => f.cls), ['frame', 'frame', 'frame']);
    await ui.emit(eventsOf(steps, 5, 12));
    await ui.frame();
    const later = await frames();
    assert.equal(later.length, 11);
    assert.deepEqual(later.slice(0, 3).map((f) => f.marker), first.map((f) => f.marker), 'rows are appended, never rebuilt');
    assert.deepEqual(later.slice(-2).map((f) => f.raw.slice(0, 12)), ['data: {"id":', 'data: [DONE]']);
  });
});

const manyFrames = (n) => Array.from({ length: n }, (_, i) => ({ t_ms: 100 + i * 0.5, raw: `data: {"i":${i}}` }));

test('Raw events: 6000 frames show 5000 rows and a note', async () => {
  await openDetail(exchange({ id: 1, state: 'done', status: 200, frames: manyFrames(6000), timing: { events: 6000 } }), async (ui) => {
    const shown = () => ui.eval(() => ({
      rows: document.querySelectorAll('.frames .frame').length,
      last: document.querySelector('.frames').lastElementChild.textContent,
      lastClass: document.querySelector('.frames').lastElementChild.className,
      notes: document.querySelectorAll('.frames .muted').length,
    }));
    assert.deepEqual(await shown(), { rows: 5000, last: 'Showing the first 5000 events.', lastClass: 'muted', notes: 1 });
    // Frames after the limit add nothing.
    await ui.emit([ev.frame(1, 99, 9000, 'data: late')]);
    await ui.frame();
    await ui.drawn();
    assert.deepEqual(await shown(), { rows: 5000, last: 'Showing the first 5000 events.', lastClass: 'muted', notes: 1 });
  }, { tab: 'Raw events' });
});

test('Raw events: 20,000 kept and 37 dropped closes with the dropped count', async () => {
  await openDetail(exchange({ id: 1, state: 'done', status: 200, frames: manyFrames(20000), frames_dropped: 37, timing: { events: 20037 } }), async (ui) => {
    const shown = await ui.eval(() => ({
      rows: document.querySelectorAll('.frames .frame').length,
      notes: Array.from(document.querySelectorAll('.frames .muted'), (n) => n.textContent),
    }));
    assert.deepEqual(shown, { rows: 5000, notes: ['37 later events were not kept.'] });
  }, { tab: 'Raw events' });
});

// The rows a drawing of the Raw events list leaves, and the animation frame it ran in.
const recordRawDrawings = (ui) => ui.eval(() => {
  window.rawDrawings = [];
  const detail = renderDetail;
  renderDetail = () => {
    detail();
    const list = document.querySelector('.frames');
    if (!list) return;
    window.rawDrawings.push({
      rows: list.querySelectorAll('.frame').length,
      notes: list.querySelectorAll('.muted').length,
      frame: document.timeline.currentTime,
    });
  };
});

const fmtMs = (v) => (v >= 10000 ? `${(v / 1000).toFixed(1)}s` : `${Math.round(v)}ms`);
// The list as it reads: its rows in order, then its note. The rows are held in full groups (the
// last one may hold fewer) and the note, when there is one, is the list's last element.
const listContent = (ui) => ui.eval(() => {
  const list = document.querySelector('.frames');
  const out = [];
  Array.from(list.children).forEach((child, i, all) => {
    if (child.className === 'frame-group') {
      const n = child.children.length;
      const last = i === all.length - 1 || all[i + 1].className !== 'frame-group';
      if (n === 0 || n > RAW_ROWS_PER_GROUP || (!last && n !== RAW_ROWS_PER_GROUP)) throw new Error(`a group of ${n} rows at ${i}`);
      for (const row of child.children) out.push(`${row.className}|${row.textContent}`);
    } else {
      if (i !== all.length - 1 || child.className !== 'muted') throw new Error(`${child.className} at ${i} of ${all.length}`);
      out.push(`${child.className}|${child.textContent}`);
    }
  });
  return out;
});

// [frames held, frames dropped, rows shown, the closing note]
const sliceCases = [
  [6000, 0, 5000, 'Showing the first 5000 events.'],
  [20000, 37, 5000, '37 later events were not kept.'],
  [5000, 0, 5000, 'Showing the first 5000 events.'],
  [1234, 0, 1234, null],
  [600, 3, 600, '3 later events were not kept.'],
];

for (const [held, dropped, shown, note] of sliceCases) {
  test(`Raw events: ${held} frames (${dropped} dropped) arrive over several frames and end as the whole list`, async () => {
    const ex = exchange({ id: 1, state: 'done', status: 200, frames: manyFrames(held), frames_dropped: dropped, timing: { events: held + dropped } });
    await openDetail(ex, async (ui) => {
      const per = await ui.eval(() => RAW_ROWS_PER_DRAWING);
      assert.ok(per > 0 && per < 1000, `${per} rows per drawing`);
      await recordRawDrawings(ui);
      await ui.page.click('.tabs button:text-is("Raw events")');
      await ui.drawn();
      const drawings = await ui.eval(() => window.rawDrawings);
      const steps = Math.ceil(shown / per);
      assert.deepEqual(drawings.map((x) => x.rows), Array.from({ length: steps }, (_, i) => Math.min((i + 1) * per, shown)));
      assert.deepEqual(drawings.map((x) => x.notes), [...Array(steps - 1).fill(0), note === null ? 0 : 1], 'the note comes after the last row');
      assert.equal(new Set(drawings.map((x) => x.frame)).size, steps, 'one slice per animation frame');
      const want = ex.frames.slice(0, shown).map((f) => `frame|+${fmtMs(f.t_ms)}${f.raw}`);
      if (note !== null) want.push(`muted|${note}`);
      assert.deepEqual(await listContent(ui), want);
      // Finished: no drawing is asked for any more, and another one changes nothing.
      await ui.eval(() => schedule(false, true));
      await ui.drawn();
      assert.deepEqual(await listContent(ui), want);
    });
  });
}

test('Raw events: switching tabs, exchanges or clearing midway leaves no stray rows', async () => {
  const frames = (tag, n) => Array.from({ length: n }, (_, i) => ({ t_ms: i, raw: `data: ${tag}${i}` }));
  const a = exchange({ id: 1, state: 'done', status: 200, frames: frames('a', 6000), timing: { events: 6000 } });
  const b = exchange({ id: 2, state: 'done', status: 200, frames: frames('b', 3000), timing: { events: 3000 } });
  const rowsOf = (ex, n) => ex.frames.slice(0, n).map((f) => `frame|+${fmtMs(f.t_ms)}${f.raw}`);
  const everyRow = (ui) => ui.eval(() => document.querySelectorAll('.frame').length);
  // Opens the Raw events tab and, two animation frames later (two slices drawn), does `action`
  // before the page draws again.
  const midway = async (ui, action) => {
    const n = await ui.eval((act) => new Promise((resolve) => {
      refs.tabs.raw.click();
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const drawn = document.querySelectorAll('.frame').length;
        if (act === 'stream') refs.tabs.stream.click();
        else if (act === 'other') rows.get(2).click();
        else if (act === 'clear') window.__mock.emit('proxy-events', [{ type: 'cleared' }]);
        resolve(drawn);
      }));
    }), action);
    assert.equal(n, 2 * (await ui.eval(() => RAW_ROWS_PER_DRAWING)), 'two slices drawn when the view changes');
  };
  await page({ list: [summarize(a), summarize(b)], exchanges: [a, b] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    // Another tab, then back: the list starts over and ends whole.
    await midway(ui, 'stream');
    await ui.drawn();
    assert.equal(await everyRow(ui), 0);
    await ui.page.click('.tabs button:text-is("Raw events")');
    await ui.drawn();
    assert.deepEqual(await listContent(ui), [...rowsOf(a, 5000), 'muted|Showing the first 5000 events.']);
    // Another exchange: only its rows.
    await ui.page.click('.tabs button:text-is("Stream")');
    await midway(ui, 'other');
    await ui.settle();
    await ui.drawn();
    assert.deepEqual(await listContent(ui), rowsOf(b, 3000));
    assert.equal(await everyRow(ui), 3000);
    // Cleared: the placeholder and nothing else.
    await ui.page.click('.tabs button:text-is("Stream")');
    await midway(ui, 'clear');
    await ui.drawn();
    assert.equal(await everyRow(ui), 0);
    assert.equal(await ui.eval(() => document.getElementById('detail').innerHTML), '<div class="placeholder">Select a request</div>');
  });
});

test('Raw events: the rows look as one list, across their groups: time cell, text, gap and border', async () => {
  // Row 100 opens the second group of 100; row 110 is long.
  const frames = Array.from({ length: 300 }, (_, i) => ({ t_ms: 40 + i, raw: i === 110 ? `data: ${'x'.repeat(900)}` : `data: {"n":${i}}` }));
  await openDetail(exchange({ id: 1, state: 'done', status: 200, frames }), async (ui) => {
    // Rows out of view are laid out once they come into view, at the next frame.
    await ui.eval(() => document.querySelectorAll('.frames .frame')[100].scrollIntoView({ block: 'center' }));
    await ui.frame();
    const look = await ui.eval(() => {
      const rows = Array.from(document.querySelectorAll('.frames .frame'));
      const box = (e) => e.getBoundingClientRect();
      const cs = (e) => getComputedStyle(e);
      const seams = [];
      for (let i = 90; i < 110; i++) seams.push(box(rows[i + 1]).top - box(rows[i]).bottom);
      const r = rows[100];
      const [t, pre] = r.children;
      return {
        seams,
        widths: new Set(rows.slice(90, 111).map((x) => box(x).width)).size,
        listWidth: box(document.querySelector('.frames')).width,
        rowWidth: box(r).width,
        row: [cs(r).display, cs(r).columnGap, cs(r).borderBottomWidth, cs(r).borderBottomStyle, cs(r).borderBottomColor, cs(r).paddingTop, cs(r).paddingLeft, cs(r).fontFamily, cs(r).fontSize],
        t: [cs(t).color, cs(t).minWidth, cs(t).textAlign, cs(t).flexShrink, box(t).width >= 64, box(pre).left - box(t).right],
        pre: [cs(pre).marginTop, cs(pre).whiteSpace, cs(pre).wordBreak, cs(pre).userSelect],
        // A long frame breaks within the row instead of widening the list.
        long: [box(rows[110]).height > 2 * box(rows[109]).height, box(rows[110]).width === box(rows[109]).width],
        muted: getComputedStyle(document.documentElement).getPropertyValue('--muted').trim(),
        border: getComputedStyle(document.documentElement).getPropertyValue('--border').trim(),
      };
    });
    const rgb = (hex) => `rgb(${parseInt(hex.slice(1, 3), 16)}, ${parseInt(hex.slice(3, 5), 16)}, ${parseInt(hex.slice(5, 7), 16)})`;
    assert.deepEqual(look.seams, Array(20).fill(0), 'each row starts where the one above ends, at a group boundary too');
    assert.equal(look.widths, 1);
    assert.equal(look.rowWidth, look.listWidth);
    assert.deepEqual(look.row, ['flex', '10px', '1px', 'solid', rgb(look.border), '3px', '0px', 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace', '12px']);
    assert.deepEqual(look.t, [rgb(look.muted), '64px', 'right', '0', true, 10]);
    assert.deepEqual(look.pre, ['0px', 'pre-wrap', 'break-all', 'text']);
    assert.deepEqual(look.long, [true, true]);
  }, { tab: 'Raw events' });
});

test('Raw events: a dropped count never overwrites a frame row', async () => {
  await openDetail(exchange({ id: 1, state: 'done', status: 200, frames: manyFrames(3), frames_dropped: 5 }), async (ui) => {
    const shown = await ui.eval(() => Array.from(document.querySelectorAll('.frames .frame, .frames > .muted'), (n) => n.textContent));
    assert.deepEqual(shown, ['+100msdata: {"i":0}', '+101msdata: {"i":1}', '+101msdata: {"i":2}', '5 later events were not kept.']);
    assert.equal(await ui.eval(() => document.querySelector('.frames').lastElementChild.className), 'muted');
  }, { tab: 'Raw events' });
});

test('Request: the request as captured', async () => {
  const cases = [
    [anthropic.at(-1).snapshot, [
      ['method', 'POST'], ['path', '/anthropic/v1/messages'], ['route', 'anthropic'], ['upstream', 'https://api.anthropic.com/v1/messages'],
      ['model', 'claude-sonnet-4-5'], ['stream', 'true'], ['tools', '1'],
    ]],
    [exchange({ id: 9, route: null, path: '/v1/chat/completions', upstream_url: 'http://127.0.0.1:11434/v1/chat/completions', request_model: null, request_stream: null, request_tools: null, request_body: 'not json at all' }), [
      ['method', 'POST'], ['path', '/v1/chat/completions'], ['route', '(x-upstream-base)'], ['upstream', 'http://127.0.0.1:11434/v1/chat/completions'],
      ['model', '\u2013'], ['stream', '\u2013'], ['tools', '0'],
    ]],
    [exchange({ id: 10, request_stream: false, request_tools: 3 }), [
      ['method', 'POST'], ['path', '/openai/v1/chat/completions'], ['route', 'openai'], ['upstream', 'https://api.openai.com/v1/chat/completions'],
      ['model', 'gpt-4o-mini'], ['stream', 'false'], ['tools', '3'],
    ]],
  ];
  for (const [ex, table] of cases) {
    await openDetail(ex, async (ui) => {
      const got = await ui.eval(() => {
        const tables = document.querySelectorAll('.pane > table.kv');
        const read = (t) => Array.from(t.rows, (r) => Array.from(r.cells, (c) => c.textContent));
        return {
          request: read(tables[0]),
          heading: document.querySelector('.pane > h4.muted').textContent,
          headers: read(tables[1]),
          bodyHeading: document.querySelector('.pane > .block h4').textContent,
          body: document.querySelector('.pane > .block pre').textContent,
        };
      });
      assert.deepEqual(got.request, table);
      assert.equal(got.heading, 'Headers (secrets masked)');
      assert.deepEqual(got.headers, ex.request_headers);
      assert.equal(got.bodyHeading, 'Body');
      let body = ex.request_body;
      try { body = JSON.stringify(JSON.parse(body), null, 2); } catch { /* shown as it is */ }
      assert.equal(got.body, body);
    }, { tab: 'Request' });
  }
});

test('Response: status, content type and bytes follow the summary; headers are the snapshot', async () => {
  const { steps } = openaiChat({ id: 1 });
  await page({ list: [steps[0].summary], exchanges: [steps[0].snapshot] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    await ui.page.click('.tabs button:text-is("Response")');
    await ui.frame();
    const read = () => ui.eval(() => Array.from(document.querySelectorAll('.pane table.kv'), (t) => Array.from(t.rows, (r) => Array.from(r.cells, (c) => c.textContent))));
    assert.deepEqual(await read(), [[['status', '\u2013'], ['content-type', '\u2013'], ['bytes', '0']], []]);
    assert.equal(await ui.eval(() => document.querySelector('.pane h4.muted').textContent), 'Headers');
    await ui.emit(eventsOf(steps, 1, 12));
    await ui.frame();
    const final = steps[12].summary;
    assert.deepEqual(await read(), [[['status', '200'], ['content-type', 'text/event-stream; charset=utf-8'], ['bytes', String(final.timing.bytes)]], []]);
  });
  const done = steps[12].snapshot;
  await openDetail(done, async (ui) => {
    const headers = await ui.eval(() => Array.from(document.querySelectorAll('.pane table.kv')[1].rows, (r) => Array.from(r.cells, (c) => c.textContent)));
    assert.deepEqual(headers, done.response_headers);
  }, { tab: 'Response' });
});

test('a live stream keeps the pane at its bottom unless the reader scrolled up', async () => {
  const long = Array.from({ length: 200 }, (_, i) => `line ${i}\n`).join('');
  const ex = exchange({ id: 1, state: 'streaming', status: 200, assembled: { text: long }, seq: 5 });
  await openDetail(ex, async (ui) => {
    const pane = () => ui.eval(() => {
      const p = document.querySelector('.pane');
      return { gap: p.scrollHeight - p.scrollTop - p.clientHeight, top: p.scrollTop };
    });
    // A live exchange opens following its stream.
    assert.equal((await pane()).gap, 0);
    await ui.eval(() => {
      const p = document.querySelector('.pane');
      p.scrollTop = p.scrollHeight - p.clientHeight - 30;
    });
    await ui.emit([ev.delta(1, 6, 900, d.text('more\nmore\nmore\n'))]);
    await ui.frame();
    assert.equal((await pane()).gap, 0, 'followed to the bottom');
    await ui.eval(() => {
      document.querySelector('.pane').scrollTop = 200;
    });
    await ui.emit([ev.delta(1, 7, 950, d.text('and more\n'))]);
    await ui.frame();
    assert.equal((await pane()).top, 200, 'left where the reader is');
  });
});

test('after "Clear" the detail shows its placeholder', async () => {
  await openDetail(anthropic.at(-1).snapshot, async (ui) => {
    await ui.page.click('#clear');
    await ui.settle();
    assert.equal((await ui.metrics()).status, '200 done');
    await ui.emit([ev.cleared()]);
    await ui.frame();
    assert.equal(await ui.eval(() => document.getElementById('detail').innerHTML), '<div class="placeholder">Select a request</div>');
  });
});

test('the head follows the summary live: status, total, tokens and stop reason', async () => {
  const { steps } = openaiChat({ id: 1 });
  await page({ list: [steps[2].summary], exchanges: [steps[2].snapshot] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    let m = await ui.metrics();
    assert.deepEqual([m.status, m.total, m['output tokens'], m['stop reason']], ['200 streaming', '\u2026', '\u2013', '\u2026']);
    await ui.emit(eventsOf(steps, 3, 11));
    await ui.frame();
    m = await ui.metrics();
    assert.deepEqual([m.status, m.TTFT, m['output tokens'], m['tok/s'], m['stop reason'], m.events], ['200 streaming', '271ms', '~8', '72.1', 'stop', '11']);
    await ui.emit(steps[12].events);
    await ui.frame();
    m = await ui.metrics();
    assert.deepEqual([m.status, m.total, m['output tokens'], m['input tokens']], ['200 done', '404ms', '8', '11']);
  });
});
