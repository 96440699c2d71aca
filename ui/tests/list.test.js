// The request list: its cells and badges, the filter, row reuse, Clear and clicking while it
// redraws.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession } from './lib/page.js';
import { openaiChat, summary, ev, d } from './lib/records.js';

const session = pageSession();
const page = session.page;

const AT = Date.UTC(2025, 2, 14, 9, 26, 53);

// [name, summary, the eight cells, the badge's class]
const rowCases = [
  ['finished with reported tokens',
    summary({ id: 17, started_at: AT, state: 'done', status: 200, model: 'gpt-4o-mini-2024-07-18', timing: { ttfb_ms: 212.4, ttft_ms: 252.4, last_token_ms: 401.9, total_ms: 403.2 }, output_tokens: 9, tokens_per_sec: 60.2006688963211 }),
    ['17', '09:26:53', 'gpt-4o-mini-2024-07-18', '200 \u00b7 done', '252ms', '403ms', '9', '60.2'], 'badge s-done'],
  ['live, before any usage report',
    summary({ id: 18, started_at: AT + 61000, state: 'streaming', status: 200, model: 'claude-sonnet-4-5', timing: { ttfb_ms: 402.7, ttft_ms: 457.7, last_token_ms: 1457.7, output_chars: 41 }, output_tokens: 11, tokens_estimated: true }),
    ['18', '09:27:54', 'claude-sonnet-4-5', '200 \u00b7 streaming', '458ms', '\u2013', '~11', '11.0'], 'badge s-streaming'],
  ['failed before any status',
    summary({ id: 19, state: 'error', status: null, error: 'error sending request for url (https://api.openai.com/v1/chat/completions)', timing: { total_ms: 30012.5 } }),
    ['19', '09:26:53', 'gpt-4o-mini', 'ERR \u00b7 error', '\u2013', '30.0s', '\u2013', '\u2013'], 'badge s-error'],
  ['pending without a status',
    summary({ id: 20, state: 'pending', status: null, model: null, path: '/v1/embeddings' }),
    ['20', '09:26:53', '/v1/embeddings', '\u2026 \u00b7 pending', '\u2013', '\u2013', '\u2013', '\u2013'], 'badge s-pending'],
  ['refused by the upstream',
    summary({ id: 21, state: 'error', status: 429, error: 'Rate limit reached', timing: { ttfb_ms: 95, total_ms: 96.5 } }),
    ['21', '09:26:53', 'gpt-4o-mini', '429 \u00b7 error', '\u2013', '97ms', '\u2013', '\u2013'], 'badge s-error'],
  ['cancelled by its client',
    summary({ id: 22, state: 'cancelled', status: 200, timing: { ttfb_ms: 180, ttft_ms: 230, last_token_ms: 1230, total_ms: 1231, output_chars: 80 }, output_tokens: 20, tokens_estimated: true, tokens_per_sec: 20 }),
    ['22', '09:26:53', 'gpt-4o-mini', '200 \u00b7 cancelled', '230ms', '1231ms', '~20', '20.0'], 'badge s-cancelled'],
];

test('row cells and badges', async (t) => {
  await page({ list: rowCases.map(([, s]) => s) }, async (ui) => {
    const rows = await ui.rowTexts();
    const details = await ui.eval(() => Array.from(document.querySelectorAll('#rows tr'), (tr) => ({
      badge: tr.cells[3].firstChild.className,
      key: tr.cells[3].dataset.v,
      modelClass: tr.cells[2].className,
      title: tr.cells[2].title,
    })));
    // Newest first.
    const shown = [...rowCases].reverse();
    for (const [i, [name, s, cells, badge]] of shown.entries()) {
      await t.test(name, () => {
        assert.deepEqual(rows[i], cells);
        assert.equal(details[i].badge, badge);
        assert.equal(details[i].key, cells[3].replace(' \u00b7 ', ' '));
        assert.equal(details[i].modelClass, 'model');
        assert.equal(details[i].title, s.upstream_url);
      });
    }
  });
});

test('a badge is rebuilt only when its status or state changes', async () => {
  const s = summary({ id: 1, state: 'pending' });
  await page({ list: [s] }, async (ui) => {
    const badge = () => ui.eval(() => {
      const b = document.querySelector('#rows .badge');
      b.marker ??= Math.random();
      return [b.textContent, b.marker];
    });
    const [, first] = await badge();
    await ui.emit([ev.updated({ ...s, timing: { ...s.timing, ttfb_ms: 90 } })]);
    await ui.frame();
    assert.equal((await badge())[1], first);
    await ui.emit([ev.updated({ ...s, state: 'streaming', status: 200 })]);
    await ui.frame();
    const [text, second] = await badge();
    assert.equal(text, '200 \u00b7 streaming');
    assert.notEqual(second, first);
  });
});

const filterList = [
  summary({ id: 1, state: 'done', status: 200, model: 'gpt-4o-mini', stop_reason: 'stop' }),
  summary({ id: 2, state: 'done', status: 200, path: '/anthropic/v1/messages', route: 'anthropic', upstream_url: 'https://api.anthropic.com/v1/messages', model: 'claude-sonnet-4-5', stop_reason: 'tool_use' }),
  summary({ id: 3, state: 'error', status: 404, path: '/openai/v1/models/unknown', model: null, upstream_url: 'https://api.openai.com/v1/models/unknown' }),
  summary({ id: 4, state: 'error', status: null, route: null, path: '/v1/chat/completions', upstream_url: 'http://127.0.0.1:9/v1/chat/completions', model: 'local-model' }),
  summary({ id: 5, state: 'streaming', status: 200, path: '/gemini/v1beta/models/gemini-2.5-flash:streamGenerateContent', route: 'gemini', upstream_url: 'https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse&key=\u2022\u2022\u2022\u20229xQz', model: 'gemini-2.5-flash' }),
];

// [filter as typed, ids shown, newest first]
const filterCases = [
  ['', [5, 4, 3, 2, 1]],
  ['   ', [5, 4, 3, 2, 1]],
  ['openai 200', [1]],
  ['err', [4, 3]],
  ['40', [3]],
  ['ANTHROPIC', [2]],
  ['  tool_use  ', [2]],
  ['null', []],
  ['streaming gemini', [5]],
  ['v1/chat', [4, 1]],
  ['done gpt', [1]],
  ['nothing-like-this', []],
];

test('the filter', async (t) => {
  await page({ list: filterList }, async (ui) => {
    for (const [typed, ids] of filterCases) {
      await t.test(JSON.stringify(typed), async () => {
        await ui.page.fill('#filter', typed);
        await ui.frame();
        assert.equal(await ui.eval(() => state.filter), typed.trim().toLowerCase());
        assert.deepEqual((await ui.rowTexts()).map((r) => Number(r[0])), ids);
        // Exchanges exist, so the empty-list box stays hidden even when every row is filtered out.
        assert.equal(await ui.eval(() => document.getElementById('empty').className), 'empty hidden');
      });
    }
  });
});

test('a row hidden by the filter is kept and comes back unchanged; a row whose summary left is dropped', async () => {
  await page({ list: filterList }, async (ui) => {
    await ui.eval(() => {
      for (const [id, tr] of rows) tr.marker = id;
    });
    await ui.page.fill('#filter', 'anthropic');
    await ui.frame();
    assert.equal(await ui.eval(() => rows.size), 5);
    await ui.page.fill('#filter', '');
    await ui.frame();
    const markers = await ui.eval(() => Array.from(document.querySelectorAll('#rows tr'), (tr) => tr.marker));
    assert.deepEqual(markers, [5, 4, 3, 2, 1]);
    await ui.setList(filterList.slice(2));
    await ui.resyncEvent();
    await ui.settle();
    assert.deepEqual(await ui.eval(() => [...rows.keys()].sort()), [3, 4, 5]);
  });
});

// [how a row leaves, the ids shown after, newest first]
const leaving = [
  ['the filter hides the top row', async (ui) => {
    await ui.page.fill('#filter', 'v1/');
    await ui.frame();
  }, [4, 3, 2, 1]],
  ['a re-read list no longer holds the top row', async (ui) => {
    await ui.setList(filterList.slice(0, 4));
    await ui.resyncEvent();
    await ui.settle();
  }, [4, 3, 2, 1]],
  ['a re-read list no longer holds a middle row', async (ui) => {
    await ui.setList(filterList.filter((s) => s.id !== 3));
    await ui.resyncEvent();
    await ui.settle();
  }, [5, 4, 2, 1]],
];

test('a row that leaves, from the top or between others, moves no other row', async (t) => {
  for (const [name, leave, ids] of leaving) {
    await t.test(name, async () => {
      await page({ list: filterList }, async (ui) => {
        await ui.eval(() => {
          for (const [id, tr] of rows) tr.marker = id;
          window.moves = [];
          window.observer = new MutationObserver((ms) => {
            for (const m of ms) window.moves.push({ added: m.addedNodes.length, removed: m.removedNodes.length });
          });
          window.observer.observe(document.getElementById('rows'), { childList: true });
        });
        await leave(ui);
        const seen = await ui.eval(() => ({ moves: window.moves, markers: Array.from(document.querySelectorAll('#rows tr'), (tr) => tr.marker) }));
        assert.deepEqual(seen.moves, [{ added: 0, removed: 1 }]);
        assert.deepEqual(seen.markers, ids);
      });
    });
  }
});

test('a new exchange shows up as the first row; the empty-list box shows only without exchanges', async () => {
  await page({}, async (ui) => {
    assert.equal(await ui.eval(() => document.getElementById('empty').className), 'empty');
    assert.equal(await ui.text('#empty'), 'No requests yet. Open Setup & routes to point an app at the proxy.');
    const { steps } = openaiChat({ id: 1 });
    await ui.emit(steps[0].events);
    await ui.frame();
    assert.equal(await ui.eval(() => document.getElementById('empty').className), 'empty hidden');
    assert.deepEqual((await ui.rowTexts())[0].slice(3), ['\u2026 \u00b7 pending', '\u2013', '\u2013', '\u2013', '\u2013']);
    await ui.emit([ev.started(summary({ id: 2 }))]);
    await ui.frame();
    assert.deepEqual((await ui.rowTexts()).map((r) => r[0]), ['2', '1']);
  });
});

test('a streaming exchange moves its figures live, and shows its total when it ends', async () => {
  const { steps } = openaiChat({ id: 1 });
  await page({}, async (ui) => {
    const seen = [];
    for (const step of steps) {
      await ui.emit(step.events);
      await ui.frame();
      seen.push((await ui.rowTexts())[0].slice(3).join(' | '));
    }
    assert.deepEqual(seen, [
      '\u2026 \u00b7 pending | \u2013 | \u2013 | \u2013 | \u2013',
      '200 \u00b7 streaming | \u2013 | \u2013 | \u2013 | \u2013',
      '200 \u00b7 streaming | \u2013 | \u2013 | \u2013 | \u2013',
      '200 \u00b7 streaming | 271ms | \u2013 | ~2 | \u2013',
      '200 \u00b7 streaming | 271ms | \u2013 | ~3 | 162.2',
      '200 \u00b7 streaming | 271ms | \u2013 | ~4 | 108.1',
      '200 \u00b7 streaming | 271ms | \u2013 | ~5 | 90.1',
      '200 \u00b7 streaming | 271ms | \u2013 | ~6 | 81.1',
      '200 \u00b7 streaming | 271ms | \u2013 | ~7 | 75.7',
      '200 \u00b7 streaming | 271ms | \u2013 | ~8 | 72.1',
      '200 \u00b7 streaming | 271ms | \u2013 | ~8 | 72.1',
      // The usage increment moves no list figure: the reported count arrives with the end.
      '200 \u00b7 streaming | 271ms | \u2013 | ~8 | 72.1',
      '200 \u00b7 done | 271ms | 404ms | 8 | 72.1',
    ]);
  });
});

test('"Clear" asks the shell and empties the list only when "cleared" arrives', async () => {
  await page({ list: filterList }, async (ui) => {
    await ui.page.click('#clear');
    await ui.settle();
    assert.deepEqual(await ui.calls('clear_exchanges'), [{ cmd: 'clear_exchanges' }]);
    assert.equal((await ui.rowTexts()).length, 5);
    await ui.emit([ev.cleared()]);
    await ui.frame();
    assert.equal((await ui.rowTexts()).length, 0);
    assert.equal(await ui.eval(() => rows.size), 0);
    assert.equal(await ui.eval(() => document.getElementById('empty').className), 'empty');
  });
});

test('a row is selected by its first click while live events redraw the list', async () => {
  const list = [];
  for (let id = 1; id <= 30; id++) {
    list.push(summary({ id, state: 'streaming', status: 200, timing: { ttfb_ms: 100, ttft_ms: 150, last_token_ms: 150, output_chars: 4 } }));
  }
  await page({ list }, async (ui) => {
    // Every row's figures change at every frame between the press and the release.
    await ui.eval(() => {
      let t = 200;
      window.feed = setInterval(() => {
        t += 7;
        const batch = [];
        for (let id = 1; id <= 30; id++) batch.push({ type: 'delta', id, seq: t, t_ms: t, delta: { kind: 'text', text: 'more ' } });
        window.__mock.emit('proxy-events', batch);
      }, 5);
    });
    const row = ui.page.locator('#rows tr').nth(12);
    const id = Number(await row.locator('td').first().textContent());
    const box = await row.boundingBox();
    await ui.page.mouse.move(box.x + 40, box.y + box.height / 2);
    await ui.page.mouse.down();
    for (let i = 0; i < 5; i++) await ui.frame();
    await ui.page.mouse.up();
    await ui.eval(() => clearInterval(window.feed));
    await ui.settle();
    assert.deepEqual(await ui.calls('get_exchange'), [{ cmd: 'get_exchange', args: { id } }]);
    assert.equal(await ui.eval(() => state.selected), id);
    assert.deepEqual(await ui.eval(() => Array.from(document.querySelectorAll('#rows tr.sel'), (r) => Number(r.cells[0].textContent))), [id]);
  });
});

test('the selection mark moves at once on a click, before the snapshot arrives', async () => {
  await page({ list: filterList }, async (ui) => {
    await ui.hold('get_exchange');
    await ui.clickRow(3);
    await ui.frame();
    assert.deepEqual(await ui.eval(() => Array.from(document.querySelectorAll('#rows tr.sel'), (r) => r.cells[0].textContent)), ['3']);
    await ui.clickRow(1);
    await ui.frame();
    assert.deepEqual(await ui.eval(() => Array.from(document.querySelectorAll('#rows tr.sel'), (r) => r.cells[0].textContent)), ['1']);
  });
});

test('deltas for an exchange that is not held change no row', async () => {
  await page({ list: filterList.slice(0, 1) }, async (ui) => {
    const before = await ui.rowTexts();
    await ui.emit([ev.delta(77, 1, 400, d.text('stray'))]);
    await ui.frame();
    assert.deepEqual(await ui.rowTexts(), before);
  });
});

// The page's own pixels in a column at `x` of the list, from its top down: for each row of
// pixels whether it has the border colour.
async function borderRows(ui, x) {
  const list = await ui.eval(() => {
    const r = document.querySelector('.list').getBoundingClientRect();
    return { top: r.top, height: document.querySelector('.list').clientHeight };
  });
  const png = await ui.page.screenshot({ clip: { x, y: list.top, width: 1, height: list.height } });
  return ui.eval(async (src) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = g.getImageData(0, 0, img.width, img.height).data;
    const probe = document.createElement('div');
    probe.style.color = 'var(--border)';
    document.body.append(probe);
    const want = getComputedStyle(probe).color.match(/\d+/g).map(Number);
    probe.remove();
    const out = [];
    for (let y = 0; y < img.height; y++) out.push(want.every((v, k) => Math.abs(px[y * 4 * img.width + k] - v) <= 2));
    return out;
  }, `data:image/png;base64,${png.toString('base64')}`);
}

const lines = (rows) => rows.flatMap((on, y) => (on ? [y] : []));

test('the list draws one line of the border colour under its header and under each row, also when it scrolls', async () => {
  const many = Array.from({ length: 40 }, (_, i) => summary({ id: i + 1, started_at: AT + i * 1000, state: 'done', status: 200, model: `m-${i}` }));
  await page({ list: many }, async (ui) => {
    const { head, pitch, height } = await ui.eval(() => {
      const list = document.querySelector('.list');
      const rows = document.querySelectorAll('#rows tr');
      return {
        head: document.querySelector('.list th').getBoundingClientRect().bottom - list.getBoundingClientRect().top,
        pitch: rows[1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top,
        height: list.clientHeight,
      };
    });
    let headLine;
    for (const scroll of [0, 95]) {
      await ui.eval((s) => { document.querySelector('.list').scrollTop = s; }, scroll);
      await ui.frame();
      // Left of the cells' text: only the lines cross this column.
      const seen = lines(await borderRows(ui, 3));
      const where = `scrolled by ${scroll}: lines at ${seen}`;
      // The header's line is its last pixel row and stays with it.
      headLine ??= seen[0];
      assert.ok(Math.abs(seen[0] - (head - 1)) <= 1, where);
      assert.equal(seen[0], headLine, where);
      // One pixel high, one per row, a row's height apart, down to the list's end.
      for (let i = 1; i < seen.length; i++) {
        assert.ok(seen[i] - seen[i - 1] > 1, where);
        if (i > 1) assert.ok(Math.abs(seen[i] - seen[i - 1] - pitch) <= 1, where);
        else assert.ok(seen[1] - seen[0] <= pitch + 1, where);
      }
      assert.ok(seen.at(-1) > height - pitch - 1, where);
    }
  });
});
