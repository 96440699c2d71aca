// The client model: start-up, the sequence rule with its snapshot queue, resync, the row limit,
// the live list figures and the render schedule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession } from './lib/page.js';
import { openaiChat, anthropicToolUse, eventsOf, summary, exchange, assembled, ev, d, status } from './lib/records.js';

const session = pageSession();
const page = session.page;

const model = (ui) => ui.eval(() => ({
  order: state.order,
  selected: state.selected,
  loading: state.loading,
  pending: state.pending.length,
  detail: state.detail && {
    id: state.detail.id,
    seq: state.detail.seq,
    text: state.detail.assembled.text,
    frames: state.detail.frames.length,
    marks: state.detail.marks,
    assembled: state.detail.assembled,
  },
}));

test('start-up subscribes to both events before it reads the status and the list', async () => {
  await page({}, async (ui) => {
    const calls = (await ui.calls()).map((c) => (c.cmd === 'listen' ? `listen ${c.args}` : c.cmd));
    assert.deepEqual(calls, ['listen proxy-events', 'listen proxy-resync', 'get_status', 'list_exchanges']);
    assert.equal(await ui.text('#status'), 'Proxy listening on http://127.0.0.1:8787');
  });
});

test('start-up failures show on the status line and stop the steps after them', async (t) => {
  const cases = [
    ['listen:proxy-events', 'event subscription refused', ['listen proxy-events']],
    ['listen:proxy-resync', 'no resync for you', ['listen proxy-events', 'listen proxy-resync']],
    ['get_status', 'state not managed', ['listen proxy-events', 'listen proxy-resync', 'get_status']],
    ['list_exchanges', 'store unavailable', ['listen proxy-events', 'listen proxy-resync', 'get_status', 'list_exchanges']],
  ];
  for (const [cmd, text, calls] of cases) {
    await t.test(cmd, async () => {
      await page({ replies: { [cmd]: { error: text } } }, async (ui) => {
        await ui.page.waitForFunction(() => document.getElementById('status').textContent.startsWith('UI failed'));
        assert.equal(await ui.textContent('#status'), `UI failed to start: ${text}`);
        assert.equal(await ui.eval(() => document.getElementById('status').className), 'status err');
        const got = (await ui.calls()).map((c) => (c.cmd === 'listen' ? `listen ${c.args}` : c.cmd));
        assert.deepEqual(got, calls);
      });
    });
  }
});

test('subscriptions made before a start-up failure still apply their events', async () => {
  await page({ replies: { list_exchanges: { error: 'store unavailable' } } }, async (ui) => {
    await ui.emit([ev.started(summary({ id: 7, model: 'gpt-4.1' }))]);
    await ui.frame();
    assert.deepEqual((await ui.rowTexts()).map((r) => r[0]), ['7']);
  });
});

test('a page without the shell bridge says so on the status line', async () => {
  const ui = await session.open({ bridge: false, wait: false });
  try {
    await ui.page.waitForFunction(() => document.getElementById('status').textContent !== 'starting\u2026');
    assert.equal(await ui.textContent('#status'), 'UI failed to start: the window shell bridge is missing');
  } finally {
    await ui.close();
  }
});

test('the set-up panel opens at start-up only when the proxy is not running', async () => {
  await page({}, async (ui) => {
    assert.equal(await ui.eval(() => document.getElementById('setup').className), 'setup hidden');
  });
  await page({ status: status({ running: false, address: null, error: 'Could not listen on 127.0.0.1:8787: Address already in use (os error 98)' }) }, async (ui) => {
    assert.equal(await ui.eval(() => document.getElementById('setup').className), 'setup');
  });
});

test('events of an exchange whose snapshot is being fetched are held, and only those newer than it are applied', async () => {
  const { steps } = openaiChat({ id: 4 });
  // The shell took the snapshot after step 5 (seq 4); the events of steps 4 to 11 reach the page
  // while the reply is on its way, so those of seq 3 and 4 are already in it.
  const snap = steps[5].snapshot;
  await page({ list: [steps[3].summary] }, async (ui) => {
    await ui.hold('get_exchange');
    await ui.clickRow(4);
    assert.deepEqual(await ui.calls('get_exchange'), [{ cmd: 'get_exchange', args: { id: 4 } }]);
    await ui.emit(eventsOf(steps, 4, 7), eventsOf(steps, 8, 11));
    let m = await model(ui);
    assert.equal(m.loading, 4);
    assert.equal(m.pending, eventsOf(steps, 4, 11).filter((e) => e.type === 'frame' || e.type === 'delta').length);
    assert.equal(m.detail, null);
    await ui.release('get_exchange', { value: snap });
    await ui.settle();
    m = await model(ui);
    const final = steps[11].snapshot;
    assert.equal(m.loading, null);
    assert.equal(m.pending, 0);
    assert.equal(m.detail.seq, snap.seq, 'the snapshot keeps its own seq');
    assert.equal(m.detail.text, 'Hello! How can I help you today?');
    // Step 11 is one chunk of two frames and a usage increment: all three applied.
    assert.equal(m.detail.frames, final.frames.length);
    assert.deepEqual(m.detail.assembled, final.assembled);
    assert.deepEqual(m.detail.marks, final.marks);
    assert.equal(await ui.textContent('.block:not(.reasoning) pre'), 'Hello! How can I help you today?');
  });
});

test('events after the snapshot: an equal seq is ignored, a greater one is applied with the rest of its chunk', async () => {
  const { steps } = anthropicToolUse({ id: 9 });
  const snap = steps[6].snapshot; // after the text chunk
  await page({ list: [steps[6].summary], exchanges: [snap] }, async (ui) => {
    await ui.clickRow(9);
    await ui.settle();
    const before = await model(ui);
    assert.equal(before.detail.seq, snap.seq);
    // The snapshot's own chunk again, then everything after it.
    await ui.emit(steps[6].events, eventsOf(steps, 7, 10));
    await ui.frame();
    const m = await model(ui);
    const final = steps[10].snapshot;
    assert.equal(m.detail.seq, snap.seq);
    assert.equal(m.detail.text, final.assembled.text, 'the repeated text chunk is not applied twice');
    assert.deepEqual(m.detail.assembled, final.assembled);
    assert.equal(m.detail.frames, final.frames.length);
    // The page marks only steps with output characters; the engine also marks a tool start.
    const marks = [...snap.marks, ...final.marks.slice(snap.marks.length).filter((x) => x.chars > 0)];
    assert.deepEqual(m.detail.marks, marks);
  });
});

test('the reply of a fetch whose row is no longer selected is dropped', async () => {
  const a = openaiChat({ id: 1 }).steps.at(-1);
  const b = openaiChat({ id: 2, text: 'Second answer.' }).steps.at(-1);
  await page({ list: [a.summary, b.summary], exchanges: [a.snapshot, b.snapshot] }, async (ui) => {
    await ui.hold('get_exchange');
    await ui.clickRow(1);
    await ui.clickRow(2);
    await ui.release('get_exchange');
    await ui.settle();
    let m = await model(ui);
    assert.equal(m.selected, 2);
    assert.equal(m.loading, 2);
    assert.equal(m.detail, null);
    assert.equal(await ui.text('#detail'), 'Select a request');
    await ui.release('get_exchange');
    await ui.settle();
    m = await model(ui);
    assert.equal(m.detail.id, 2);
    assert.equal(m.detail.text, 'Second answer.');
  });
});

test('while a new snapshot is fetched the previous exchange stays open and live', async () => {
  const one = openaiChat({ id: 1 }).steps;
  const two = openaiChat({ id: 2 }).steps.at(-1);
  await page({ list: [one[4].summary, two.summary], exchanges: [one[4].snapshot, two.snapshot] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    await ui.hold('get_exchange');
    await ui.clickRow(2);
    await ui.emit(eventsOf(one, 5, 6));
    await ui.frame();
    const m = await model(ui);
    assert.equal(m.selected, 2);
    assert.equal(m.detail.id, 1);
    assert.equal(m.detail.text, one[6].snapshot.assembled.text);
    assert.deepEqual(await ui.eval(() => Array.from(document.querySelectorAll('#rows tr.sel'), (r) => r.cells[0].textContent)), ['2']);
  });
});

test('a rejected snapshot fetch ends the fetch state and keeps the detail', async () => {
  const one = openaiChat({ id: 1 }).steps;
  const two = openaiChat({ id: 2 }).steps;
  await page({ list: [one.at(-1).summary, two[4].summary], exchanges: [one.at(-1).snapshot] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    await ui.hold('get_exchange');
    await ui.clickRow(2);
    await ui.emit(eventsOf(two, 5, 6));
    assert.ok((await model(ui)).pending > 0);
    await ui.release('get_exchange', { error: 'the shell lost the reply' });
    await ui.settle();
    let m = await model(ui);
    assert.equal(m.loading, null);
    assert.equal(m.pending, 0);
    assert.equal(m.selected, 2);
    assert.equal(m.detail.id, 1);
    // Later events of that exchange no longer pile up.
    await ui.emit(eventsOf(two, 7, 8));
    m = await model(ui);
    assert.equal(m.pending, 0);
  });
});

test('a null snapshot reply shows the placeholder while the id stays selected', async () => {
  const s = openaiChat({ id: 5 }).steps.at(-1);
  await page({ list: [s.summary] }, async (ui) => {
    await ui.clickRow(5);
    await ui.settle();
    const m = await model(ui);
    assert.equal(m.selected, 5);
    assert.equal(m.detail, null);
    assert.equal(await ui.text('#detail'), 'Select a request');
    assert.deepEqual(await ui.eval(() => Array.from(document.querySelectorAll('#rows tr.sel'), (r) => r.cells[0].textContent)), ['5']);
  });
});

test('a second selection of the same id while its fetch runs starts over, and only the newest reply applies', async () => {
  const { steps } = openaiChat({ id: 3 });
  await page({ list: [steps[4].summary] }, async (ui) => {
    await ui.hold('get_exchange');
    await ui.clickRow(3);
    await ui.emit(steps[5].events);
    assert.equal((await model(ui)).pending, 2);
    await ui.clickRow(3);
    assert.equal((await model(ui)).pending, 0);
    await ui.emit(steps[6].events);
    // The shell answers in order; the first snapshot was taken before step 5, the second after
    // step 6 was sent and before step 7.
    await ui.release('get_exchange', { value: steps[4].snapshot });
    await ui.settle();
    let m = await model(ui);
    assert.deepEqual([m.selected, m.loading, m.pending, m.detail], [3, 3, 2, null], 'the superseded reply is dropped and the hold goes on');
    assert.equal(await ui.eval(() => document.querySelector('#detail .placeholder').textContent), 'Select a request');
    await ui.emit(steps[7].events);
    assert.equal((await model(ui)).pending, 4);
    await ui.release('get_exchange', { value: steps[6].snapshot });
    await ui.settle();
    m = await model(ui);
    assert.deepEqual([m.loading, m.pending], [null, 0]);
    assert.equal(m.detail.seq, steps[6].snapshot.seq);
    // The events held since the second click reach the newest snapshot: none is lost.
    assert.equal(m.detail.text, steps[7].snapshot.assembled.text);
    assert.equal(m.detail.frames, steps[7].snapshot.frames.length);
    assert.equal(await ui.textContent('.block:not(.reasoning) pre'), steps[7].snapshot.assembled.text);
  });
});

test('a resync while the open exchange is being fetched applies only the newest snapshot', async () => {
  const { steps } = openaiChat({ id: 1 });
  await page({ list: [steps[4].summary], exchanges: [steps[4].snapshot] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    assert.equal((await model(ui)).detail.seq, steps[4].snapshot.seq);
    await ui.hold('get_exchange');
    await ui.clickRow(1);
    await ui.setList([steps[6].summary]);
    await ui.resyncEvent();
    await ui.settle();
    assert.deepEqual((await ui.calls()).map((c) => c.cmd).slice(-3), ['get_exchange', 'list_exchanges', 'get_exchange']);
    await ui.emit(steps[7].events);
    await ui.release('get_exchange', { value: steps[5].snapshot });
    await ui.settle();
    let m = await model(ui);
    assert.deepEqual([m.loading, m.detail.seq, m.detail.text], [1, steps[4].snapshot.seq, steps[4].snapshot.assembled.text], 'the older detail stays until the newest reply');
    await ui.release('get_exchange', { value: steps[6].snapshot });
    await ui.settle();
    m = await model(ui);
    assert.deepEqual([m.loading, m.pending, m.detail.seq], [null, 0, steps[6].snapshot.seq]);
    assert.equal(m.detail.text, steps[7].snapshot.assembled.text);
    assert.equal(ui.errors.length, 0);
  });
});

test('resync re-reads the list and the open exchange', async () => {
  const a = openaiChat({ id: 1 }).steps;
  const b = openaiChat({ id: 2, text: 'Other.' }).steps.at(-1);
  await page({ list: [a[5].summary, b.summary], exchanges: [a[5].snapshot, b.snapshot] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    // Meanwhile the forwarder fell behind: events were lost, and exchange 2 was evicted.
    await ui.setList([a.at(-1).summary, summary({ id: 3, model: 'gpt-4.1-nano' })]);
    await ui.setExchange(a.at(-1).snapshot);
    await ui.resyncEvent();
    await ui.settle();
    await ui.settle();
    const calls = (await ui.calls()).map((c) => c.cmd).slice(-2);
    assert.deepEqual(calls, ['list_exchanges', 'get_exchange']);
    assert.deepEqual((await ui.rowTexts()).map((r) => r[0]), ['3', '1']);
    const m = await model(ui);
    assert.deepEqual(m.order, [1, 3]);
    assert.equal(m.detail.seq, a.at(-1).snapshot.seq);
    assert.equal(m.detail.text, 'Hello! How can I help you today?');
  });
});

test('a rejected resync leaves the model as it was', async () => {
  const s = openaiChat({ id: 1 }).steps.at(-1);
  await page({ list: [s.summary] }, async (ui) => {
    await ui.reply('list_exchanges', { error: 'busy' });
    await ui.resyncEvent();
    await ui.settle();
    assert.deepEqual((await model(ui)).order, [1]);
    assert.equal(await ui.text('#status'), 'Proxy listening on http://127.0.0.1:8787');
  });
});

test('the model holds the 500 newest summaries; a dropped selected exchange stays open', async () => {
  const first = openaiChat({ id: 1 }).steps.at(-1);
  await page({ list: [first.summary], exchanges: [first.snapshot] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    const batch = [];
    for (let id = 2; id <= 500; id++) batch.push(ev.started(summary({ id, model: `model-${id}` })));
    await ui.emit(batch);
    await ui.frame();
    let m = await model(ui);
    assert.equal(m.order.length, 500);
    assert.equal(m.order[0], 1);
    await ui.emit([ev.started(summary({ id: 501, model: 'model-501' }))]);
    await ui.frame();
    m = await model(ui);
    assert.equal(m.order.length, 500);
    assert.deepEqual([m.order[0], m.order.at(-1)], [2, 501]);
    const rows = await ui.rowTexts();
    assert.equal(rows.length, 500);
    assert.deepEqual([rows[0][0], rows.at(-1)[0]], ['501', '2']);
    assert.equal(m.selected, 1);
    assert.equal(m.detail.id, 1);
    assert.equal(await ui.eval(() => document.querySelector('.d-title').textContent), 'POST /openai/v1/chat/completions');
  });
});

test('a re-read list is taken whole, not cut to the row limit', async () => {
  const list = [];
  for (let id = 1; id <= 502; id++) list.push(summary({ id }));
  await page({ list }, async (ui) => {
    assert.equal((await ui.rowTexts()).length, 502);
  });
});

test('an "updated" event for an id that is not held adds it as the newest row', async () => {
  await page({ list: [summary({ id: 10 }), summary({ id: 12 })] }, async (ui) => {
    await ui.emit([ev.updated(summary({ id: 11, state: 'done', status: 200 }))]);
    await ui.frame();
    assert.deepEqual((await model(ui)).order, [10, 12, 11]);
    assert.deepEqual((await ui.rowTexts()).map((r) => r[0]), ['11', '12', '10']);
  });
});

test('output deltas raise the live list figures of a held summary', async () => {
  const base = summary({ id: 1, state: 'streaming', status: 200, timing: { ttfb_ms: 120 } });
  const timing = (ui) => ui.eval(() => state.summaries.get(1).timing);
  await page({ list: [base] }, async (ui) => {
    const steps = [
      // [events, ttft, last, gap, chars]
      [[ev.delta(1, 1, 150, d.model('gpt-4o')), ev.frame(1, 1, 150, 'data: {}')], null, null, 0, 0],
      [[ev.delta(1, 2, 200, d.toolStart(0, 'call_1', 'lookup'))], 200, 200, 0, 0],
      [[ev.delta(1, 3, 260, d.toolArgs(0, '{"q":'))], 200, 260, 60, 5],
      [[ev.delta(1, 4, 260, d.text('ab\u{1F600}'))], 200, 260, 60, 8],
      [[ev.delta(1, 5, 300, d.reasoning('hmm'))], 200, 300, 60, 11],
      [[ev.delta(1, 6, 500, d.text('x')), ev.delta(1, 6, 500, d.usage({ output_tokens: 1 }))], 200, 500, 200, 12],
      [[ev.delta(1, 7, 450, d.text('late'))], 200, 450, 200, 16],
      [[ev.delta(99, 8, 900, d.text('not held'))], 200, 450, 200, 16],
    ];
    for (const [events, ttft, last, gap, chars] of steps) {
      await ui.emit(events);
      const t = await timing(ui);
      assert.deepEqual([t.ttft_ms, t.last_token_ms, t.max_gap_ms, t.output_chars], [ttft, last, gap, chars], JSON.stringify(events));
    }
    await ui.frame();
    const row = (await ui.rowTexts())[0];
    assert.deepEqual(row.slice(4), ['200ms', '\u2013', '~4', '16.0']);
    // An "updated" replaces the summary whole, live figures included.
    await ui.emit([ev.updated(summary({ id: 1, state: 'done', status: 200, timing: { ttfb_ms: 120, ttft_ms: 210, last_token_ms: 640, total_ms: 655, output_chars: 16 }, output_tokens: 6, tokens_per_sec: 11.627906976744185 }))]);
    await ui.frame();
    assert.deepEqual((await ui.rowTexts())[0].slice(4), ['210ms', '655ms', '6', '11.6']);
  });
});

const call = (index, id, name, args) => ({ index, id, name, arguments: args });

// [name, assembled before, marks before, t, delta, assembled after, marks after]
const deltaCases = [
  ['text is appended, with a mark of its characters', { text: 'Hel' }, [], 10, d.text('lo'), { text: 'Hello' }, [{ t_ms: 10, chars: 2 }]],
  ['a second text at the same time adds to that mark', { text: 'Hello' }, [{ t_ms: 10, chars: 2 }], 10, d.text(' w\u{1F600}'), { text: 'Hello w\u{1F600}' }, [{ t_ms: 10, chars: 5 }]],
  ['text at a later time makes a new mark', { text: 'a' }, [{ t_ms: 10, chars: 1 }], 11.5, d.text('b'), { text: 'ab' }, [{ t_ms: 10, chars: 1 }, { t_ms: 11.5, chars: 1 }]],
  ['reasoning is appended', { reasoning: 'Let me ' }, [], 3, d.reasoning('think'), { reasoning: 'Let me think' }, [{ t_ms: 3, chars: 5 }]],
  ['a tool start appends a call', {}, [], 4, d.toolStart(0, 'call_1', 'lookup'), { tool_calls: [call(0, 'call_1', 'lookup', '')] }, []],
  ['a tool start without id and name keeps the earlier ones', { tool_calls: [call(0, 'call_1', 'lookup', '{"q"')] }, [], 5, d.toolStart(0), { tool_calls: [call(0, 'call_1', 'lookup', '{"q"')] }, []],
  ['a tool start with a name only sets the name', { tool_calls: [call(0, 'call_1', null, '')] }, [], 5, d.toolStart(0, null, 'search'), { tool_calls: [call(0, 'call_1', 'search', '')] }, []],
  ['a tool start of another index appends another call', { tool_calls: [call(0, 'call_1', 'lookup', '')] }, [], 6, d.toolStart(1, 'call_2'), { tool_calls: [call(0, 'call_1', 'lookup', ''), call(1, 'call_2', null, '')] }, []],
  ['tool arguments go to the call of their index', { tool_calls: [call(0, 'a', 'f', '{"x":'), call(1, 'b', 'g', '{')] }, [], 7, d.toolArgs(0, '1}'), { tool_calls: [call(0, 'a', 'f', '{"x":1}'), call(1, 'b', 'g', '{')] }, [{ t_ms: 7, chars: 2 }]],
  ['tool arguments of an index not seen append a call without id and name', {}, [], 8, d.toolArgs(2, '{}'), { tool_calls: [call(2, null, null, '{}')] }, [{ t_ms: 8, chars: 2 }]],
  ['usage sets the counts it has and leaves the null ones', { usage: { input_tokens: 12, output_tokens: 1, cache_read_tokens: 4 } }, [], 9, d.usage({ output_tokens: 30, reasoning_tokens: 0 }), { usage: { input_tokens: 12, output_tokens: 30, reasoning_tokens: 0, cache_read_tokens: 4 } }, []],
  ['stop sets the stop reason', { stop_reason: null }, [], 9, d.stop('end_turn'), { stop_reason: 'end_turn' }, []],
  ['model sets the model', { model: 'gpt-4o' }, [], 9, d.model('gpt-4o-2024-08-06'), { model: 'gpt-4o-2024-08-06' }, []],
  ['an error is appended', { errors: ['Overloaded'] }, [], 9, d.error('stream ended early'), { errors: ['Overloaded', 'stream ended early'] }, []],
  ['any other kind changes nothing', { text: 'kept', tool_calls: [call(0, 'a', 'f', '')] }, [{ t_ms: 9, chars: 4 }], 9, { kind: 'ping', text: 'abc', index: 0 }, { text: 'kept', tool_calls: [call(0, 'a', 'f', '')] }, [{ t_ms: 9, chars: 4 }]],
];

test('applyDelta', async (t) => {
  await page({}, async (ui) => {
    for (const [name, before, marks, at, delta, after, marksAfter] of deltaCases) {
      await t.test(name, async () => {
        const ex = exchange({ assembled: before, marks });
        const got = await ui.eval(([x, tt, dd]) => {
          applyDelta(x, tt, dd);
          return x;
        }, [ex, at, delta]);
        assert.deepEqual(got.assembled, assembled(after));
        assert.deepEqual(got.marks, marksAfter);
        assert.deepEqual({ ...got, assembled: null, marks: null }, { ...ex, assembled: null, marks: null }, 'nothing else changes');
      });
    }
  });
});

test('two output deltas of one chunk at the same time make one mark with their characters summed', async () => {
  const ex = exchange({ id: 1, state: 'streaming', status: 200, seq: 3, marks: [{ t_ms: 90, chars: 4 }], assembled: { text: 'Once' } });
  await page({ list: [summary({ id: 1, state: 'streaming', status: 200 })], exchanges: [ex] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    await ui.emit([
      ev.frame(1, 4, 120, 'data: {"a":" upon"}'),
      ev.delta(1, 4, 120, d.text(' upon')),
      ev.delta(1, 4, 120, d.reasoning('hm\u{1F914}')),
      ev.delta(1, 4, 120, d.toolArgs(0, '{}')),
    ], [ev.delta(1, 5, 150, d.text(' a'))]);
    const m = await model(ui);
    assert.deepEqual(m.detail.marks, [{ t_ms: 90, chars: 4 }, { t_ms: 120, chars: 5 + 3 + 2 }, { t_ms: 150, chars: 2 }]);
  });
});

test('an error increment is appended live and the first one shows on the error line', async () => {
  const ex = exchange({ id: 1, state: 'streaming', status: 200, seq: 2, assembled: { text: 'Partial' } });
  await page({ list: [summary({ id: 1, state: 'streaming', status: 200 })], exchanges: [ex] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    assert.equal(await ui.textContent('.d-error'), '');
    await ui.emit([ev.delta(1, 3, 300, d.error('Overloaded'))]);
    await ui.frame();
    assert.equal(await ui.textContent('.d-error'), 'Overloaded');
    await ui.emit([ev.delta(1, 4, 310, d.error('stream ended early'))]);
    await ui.frame();
    assert.deepEqual((await model(ui)).detail.assembled.errors, ['Overloaded', 'stream ended early']);
    assert.equal(await ui.textContent('.d-error'), 'Overloaded');
  });
});

test('live events of an exchange that the model does not hold reach its queue and its open detail, and no row', async () => {
  const { steps } = openaiChat({ id: 8 });
  const other = summary({ id: 1, state: 'done', status: 200 });
  await page({ list: [other] }, async (ui) => {
    await ui.hold('get_exchange');
    // Not awaited in the page: the fetch is held.
    await ui.eval(() => {
      select(8);
    });
    await ui.emit(eventsOf(steps, 3, 6));
    assert.equal((await model(ui)).pending, eventsOf(steps, 3, 6).filter((e) => e.type !== 'updated').length);
    await ui.release('get_exchange', { value: steps[4].snapshot });
    await ui.settle();
    assert.equal((await model(ui)).detail.text, steps[6].snapshot.assembled.text);
    await ui.emit(eventsOf(steps, 7, 11).filter((e) => e.type !== 'updated'));
    await ui.frame();
    const m = await model(ui);
    assert.equal(m.detail.text, steps[11].snapshot.assembled.text);
    assert.equal(m.detail.frames, steps[11].snapshot.frames.length);
    assert.equal(await ui.textContent('.block:not(.reasoning) pre'), steps[11].snapshot.assembled.text);
    assert.equal((await ui.metrics()).events, String(steps[11].snapshot.frames.length));
    // No summary is made up for it, and the list's one row is untouched.
    assert.deepEqual(m.order, [1]);
    assert.deepEqual((await ui.rowTexts()).map((r) => r[0]), ['1']);
    assert.deepEqual(await ui.eval(() => state.summaries.get(1).timing), other.timing);
  });
});

test('a rejected snapshot fetch issued by a resync keeps the detail, ends the fetch state and lets it follow the stream', async () => {
  const { steps } = openaiChat({ id: 1 });
  await page({ list: [steps[5].summary], exchanges: [steps[5].snapshot] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    await ui.reply('get_exchange', { error: 'the store is busy' });
    await ui.setList([steps[7].summary]);
    await ui.resyncEvent();
    await ui.settle();
    await ui.settle();
    assert.deepEqual((await ui.calls()).map((c) => c.cmd).slice(-2), ['list_exchanges', 'get_exchange']);
    let m = await model(ui);
    assert.deepEqual([m.selected, m.loading, m.pending, m.detail.id, m.detail.text], [1, null, 0, 1, steps[5].snapshot.assembled.text]);
    assert.equal(await ui.textContent('.block:not(.reasoning) pre'), steps[5].snapshot.assembled.text);
    // The events lost before the resync stay lost; those after it apply to the open detail.
    await ui.emit(steps[8].events);
    await ui.frame();
    m = await model(ui);
    assert.equal(m.detail.text, steps[5].snapshot.assembled.text + steps[8].events.find((e) => e.type === 'delta').delta.text);
    assert.equal(ui.errors.length, 0);
  });
});

test('"cleared" empties the model and the view but leaves a running fetch alone', async () => {
  const a = openaiChat({ id: 1 }).steps.at(-1);
  const b = openaiChat({ id: 2 }).steps.at(-1);
  await page({ list: [a.summary, b.summary], exchanges: [a.snapshot, b.snapshot] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    await ui.hold('get_exchange');
    await ui.clickRow(2);
    await ui.emit([ev.cleared()]);
    await ui.frame();
    let m = await model(ui);
    assert.deepEqual([m.order, m.selected, m.detail, m.loading], [[], null, null, 2]);
    assert.equal((await ui.rowTexts()).length, 0);
    assert.equal(await ui.text('#detail'), 'Select a request');
    assert.equal(await ui.eval(() => document.getElementById('empty').className), 'empty');
    await ui.release('get_exchange');
    await ui.settle();
    m = await model(ui);
    assert.equal(m.detail, null, 'the reply came after the clearing and is dropped');
  });
});

// Counts the drawings by wrapping the two drawing functions the frame callback calls.
const countDrawings = (ui) => ui.eval(() => {
  window.drawings = { list: 0, detail: 0, frames: 0 };
  const list = renderList;
  const detail = renderDetail;
  renderList = () => { window.drawings.list++; list(); };
  renderDetail = () => { window.drawings.detail++; detail(); };
  const tick = () => { window.drawings.frames++; requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
});
const drawings = (ui) => ui.eval(() => ({ ...window.drawings }));

test('any number of batches between two frames cause one list and one detail drawing', async () => {
  const { steps } = openaiChat({ id: 1 });
  await page({ list: [steps[3].summary], exchanges: [steps[3].snapshot] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    await countDrawings(ui);
    await ui.emit(...steps.slice(4).map((s) => s.events));
    await ui.frame();
    const n = await drawings(ui);
    assert.deepEqual([n.list, n.detail], [1, 1]);
    assert.equal((await model(ui)).detail.text, 'Hello! How can I help you today?');
  });
});

test('a delta of another exchange draws the list only; a frame of the open one draws the detail only', async () => {
  const { steps } = openaiChat({ id: 1 });
  await page({ list: [steps[4].summary, summary({ id: 2, state: 'streaming', status: 200 })], exchanges: [steps[4].snapshot] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    await countDrawings(ui);
    await ui.emit([ev.delta(2, 1, 300, d.text('other'))]);
    await ui.frame();
    assert.deepEqual(Object.values(await drawings(ui)).slice(0, 2), [1, 0]);
    await ui.emit([ev.frame(1, 50, 900, ': keep-alive')]);
    await ui.frame();
    assert.deepEqual(Object.values(await drawings(ui)).slice(0, 2), [1, 1]);
  });
});

test('a drawing that throws stops no later drawing, and a failed list drawing still lets the detail draw', async (t) => {
  for (const failing of ['renderList', 'renderDetail']) {
    await t.test(failing, async () => {
      const { steps } = openaiChat({ id: 1 });
      await page({ list: [steps[4].summary], exchanges: [steps[4].snapshot] }, async (ui) => {
        await ui.clickRow(1);
        await ui.settle();
        await ui.eval((name) => {
          const draw = name === 'renderList' ? renderList : renderDetail;
          let once = true;
          const failingOnce = () => {
            if (once) {
              once = false;
              throw new Error(`${name} failed`);
            }
            draw();
          };
          if (name === 'renderList') renderList = failingOnce;
          else renderDetail = failingOnce;
        }, failing);
        await ui.emit([ev.started(summary({ id: 2 })), ...steps[5].events]);
        await ui.frame();
        const drawnText = await ui.textContent('.block:not(.reasoning) pre');
        if (failing === 'renderList') {
          assert.equal(drawnText, steps[5].snapshot.assembled.text, 'the detail drew in the frame whose list drawing failed');
        }
        assert.equal(await ui.eval(() => [dirtyList, dirtyDetail, rafQueued].join()), 'false,false,false');
        await ui.emit(steps[6].events, [ev.started(summary({ id: 3 }))]);
        await ui.frame();
        assert.deepEqual((await ui.rowTexts()).map((r) => r[0]), ['3', '2', '1']);
        assert.equal(await ui.textContent('.block:not(.reasoning) pre'), steps[6].snapshot.assembled.text);
        assert.equal(ui.errors.length, 1);
        assert.match(ui.errors[0], new RegExp(`${failing} failed`));
        ui.errors.length = 0;
      });
    });
  }
});

test('a drawing with nothing changed writes nothing; a new exchange adds its row without moving the others', async () => {
  const a = anthropicToolUse({ id: 1 }).steps.at(-1);
  const list = [a.summary, summary({ id: 2, state: 'error', error: 'upstream request failed' }), summary({ id: 3, state: 'streaming', status: 200 })];
  await page({ list, exchanges: [a.snapshot] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    await ui.eval(() => {
      window.mutations = [];
      const observer = new MutationObserver((ms) => {
        for (const m of ms) {
          window.mutations.push({ type: m.type, target: m.target.nodeName, added: m.addedNodes.length, removed: m.removedNodes.length });
        }
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      window.observer = observer;
    });
    await ui.eval(() => schedule(true, true));
    await ui.frame();
    assert.deepEqual(await ui.eval(() => window.mutations.splice(0)), []);
    await ui.emit([ev.started(summary({ id: 4 }))]);
    await ui.frame();
    const muts = await ui.eval(() => window.mutations.filter((m) => m.target === 'TBODY'));
    assert.deepEqual(muts, [{ type: 'childList', target: 'TBODY', added: 1, removed: 0 }]);
  });
});

test('the page keeps nothing in browser storage', async () => {
  const s = openaiChat({ id: 1 }).steps.at(-1);
  await page({ list: [s.summary], exchanges: [s.snapshot] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    const stored = await ui.eval(async () => ({
      local: localStorage.length,
      session: sessionStorage.length,
      cookie: document.cookie,
      databases: (await indexedDB.databases()).length,
    }));
    assert.deepEqual(stored, { local: 0, session: 0, cookie: '', databases: 0 });
  });
});
