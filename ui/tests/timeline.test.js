// The timeline chart: labels, bars, lines and the gap band at a given width and pixel ratio,
// taken from the canvas calls of each drawing and from its pixels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession } from './lib/page.js';
import { anthropicToolUse, exchange, summarize, ev, d } from './lib/records.js';

const session = pageSession();

// Records the 2D context calls of the latest drawing (each one starts by setting its scale).
function recordCanvas() {
  const P = CanvasRenderingContext2D.prototype;
  window.canvasLog = [];
  for (const name of ['clearRect', 'fillRect', 'fillText', 'moveTo', 'lineTo', 'stroke', 'setTransform']) {
    const original = P[name];
    P[name] = function (...args) {
      if (name === 'setTransform') window.canvasLog = [];
      window.canvasLog.push({
        op: name, args, fill: this.fillStyle, stroke: this.strokeStyle, font: this.font, lineWidth: this.lineWidth,
        width: name === 'fillText' ? this.measureText(args[0]).width : undefined,
      });
      return original.apply(this, args);
    };
  }
}

async function timeline(ex, opts, body) {
  const ui = await session.open({ list: opts.listed === false ? [] : [summarize(ex)], exchanges: [ex], init: recordCanvas, ...opts });
  try {
    await ui.eval((id) => select(id), ex.id);
    await ui.settle();
    await ui.page.click('.tabs button:text-is("Timeline")');
    await ui.frame();
    await body(ui);
  } finally {
    await ui.close();
  }
}

const chart = (ui) => ui.eval(() => {
  const c = document.querySelector('canvas.timeline');
  return { w: c.clientWidth, h: c.clientHeight, pxW: c.width, pxH: c.height, log: window.canvasLog };
});

const LIGHT = { muted: '#656d76', accent: '#0969da', ok: '#1a7f37', err: '#cf222e' };
const DARK = { muted: '#8d96a0', accent: '#4493f8', ok: '#3fb950', err: '#f85149' };

// What the chart must draw for `ex` (with the timing of `s`) on a w by h canvas.
function expected(ex, s, w, h) {
  const t = s.timing;
  const end = Math.max(t.total_ms || 0, t.last_token_ms || 0, t.ttfb_ms || 0, 1);
  const pw = w - 16;
  const ph = h - 32;
  const x = (v) => 8 + (v / end) * pw;
  const most = Math.max(1, ...ex.marks.map((m) => m.chars));
  const bars = ex.marks.map((m) => {
    const height = Math.max(2, (m.chars / most) * ph);
    return [x(m.t_ms) - 1, 10 + ph - height, 2, height];
  });
  const lines = [];
  if (t.ttfb_ms !== null) lines.push(['accent', x(t.ttfb_ms)]);
  if (t.ttft_ms !== null) lines.push(['ok', x(t.ttft_ms)]);
  let band = null;
  let best = -Infinity;
  for (let i = 1; i < ex.marks.length; i++) {
    const gap = ex.marks[i].t_ms - ex.marks[i - 1].t_ms;
    if (gap > best) {
      best = gap;
      band = [x(ex.marks[i - 1].t_ms), 10, Math.max(2, x(ex.marks[i].t_ms) - x(ex.marks[i - 1].t_ms)), ph];
    }
  }
  if (!(best > 0)) band = null;
  return { end, pw, ph, x, bars, lines, band };
}

const close = (a, b) => Math.abs(a - b) < 1e-9;
const assertRect = (got, want, what) => {
  assert.equal(got.length, 4, what);
  for (let i = 0; i < 4; i++) assert.ok(close(got[i], want[i]), `${what}: ${JSON.stringify(got)} is not ${JSON.stringify(want)}`);
};

// Checks one drawing against `expected`, in the order labels, bars, lines, band.
function check(drawn, ex, s, palette, labels) {
  const { w, h, log } = drawn;
  const want = expected(ex, s, w, h);
  assert.equal(log[0].op, 'setTransform');
  assert.equal(log[1].op, 'clearRect');
  assert.deepEqual(log[1].args, [0, 0, w, h]);
  const texts = log.filter((c) => c.op === 'fillText');
  assert.deepEqual(texts.map((c) => c.args[0]), labels);
  texts.forEach((c, i) => {
    assert.equal(c.font, '11px system-ui');
    assert.equal(c.fill, palette.muted);
    const centred = want.x((want.end * i) / 4) - c.width / 2;
    assert.ok(close(c.args[1], Math.max(0, Math.min(centred, w - c.width))), `label ${i} at ${c.args[1]}`);
    assert.equal(c.args[2], h - 6);
  });
  const rects = log.filter((c) => c.op === 'fillRect');
  const bars = rects.slice(0, want.bars.length);
  bars.forEach((c, i) => {
    assert.equal(c.fill, palette.accent);
    assertRect(c.args, want.bars[i], `bar ${i}`);
  });
  const strokes = log.filter((c) => c.op === 'stroke');
  assert.equal(strokes.length, want.lines.length);
  const moves = log.filter((c) => c.op === 'moveTo');
  const ends = log.filter((c) => c.op === 'lineTo');
  want.lines.forEach(([colour, x], i) => {
    assert.equal(strokes[i].stroke, palette[colour]);
    assert.equal(strokes[i].lineWidth, 1.5);
    assert.deepEqual(moves[i].args, [x, 10]);
    assert.deepEqual(ends[i].args, [x, 10 + want.ph]);
  });
  const rest = rects.slice(want.bars.length);
  if (want.band) {
    assert.equal(rest.length, 1);
    assert.equal(rest[0].fill.toLowerCase(), `${palette.err}33`.replace(/^#(..)(..)(..)33$/, (_, r, g, b) => `rgba(${parseInt(r, 16)}, ${parseInt(g, 16)}, ${parseInt(b, 16)}, 0.2)`));
    assertRect(rest[0].args, want.band, 'band');
    assert.equal(log.at(-1).op, 'fillRect', 'the band is drawn last');
  } else {
    assert.equal(rest.length, 0, 'no band');
  }
}

const tool = anthropicToolUse({ id: 2 }).steps;

for (const scale of [1, 2, 1.5]) {
  test(`a finished exchange at pixel ratio ${scale}`, async () => {
    const ex = tool.at(-1).snapshot;
    await timeline(ex, { scale }, async (ui) => {
      const drawn = await chart(ui);
      assert.equal(drawn.h, 218, 'a 220 pixel box less its border');
      assert.equal(drawn.pxW, Math.round(drawn.w * scale));
      assert.equal(drawn.pxH, Math.round(drawn.h * scale));
      assert.deepEqual(drawn.log[0].args, [scale, 0, 0, scale, 0, 0]);
      check(drawn, ex, summarize(ex), LIGHT, ['0ms', '259ms', '518ms', '778ms', '1037ms']);
      assert.deepEqual(await ui.eval(() => Array.from(document.querySelectorAll('.legend span'), (s) => s.textContent)), [
        'Bars: output characters per chunk over time',
        '| blue line: response headers (TTFB)',
        '| green line: first token (TTFT)',
        '| red: longest gap',
      ]);
    });
  });
}

test('the pixels: bars in the accent colour, sharp at pixel ratio 2, and the band over the longest gap', async () => {
  const ex = exchange({
    id: 1, state: 'done', status: 200, timing: { ttfb_ms: 100, ttft_ms: 200, last_token_ms: 800, total_ms: 1000 },
    marks: [{ t_ms: 200, chars: 40 }, { t_ms: 250, chars: 10 }, { t_ms: 300, chars: 20 }, { t_ms: 800, chars: 5 }],
  });
  await timeline(ex, { scale: 2 }, async (ui) => {
    const drawn = await chart(ui);
    const want = expected(ex, summarize(ex), drawn.w, drawn.h);
    const pixel = (x, y) => ui.eval(([px, py]) => Array.from(document.querySelector('canvas.timeline').getContext('2d').getImageData(px, py, 1, 1).data), [Math.floor(x * 2), Math.floor(y * 2)]);
    // The second bar's middle, clear of the lines and the band, is the accent colour at full strength.
    const [bx, , , bh] = want.bars[1];
    assert.deepEqual(await pixel(bx + 1, 10 + want.ph - bh / 4), [0x09, 0x69, 0xda, 255]);
    // Within the longest gap: only the translucent band (read back from premultiplied pixels).
    const band = await pixel(want.x(550), 20);
    [0xcf, 0x22, 0x2e].forEach((c, i) => assert.ok(Math.abs(band[i] - c) <= 4, `band ${band}`));
    assert.ok(Math.abs(band[3] - 0x33) <= 1, `band alpha ${band[3]}`);
    // Outside the plot, below the bars and beside the labels, nothing.
    assert.deepEqual(await pixel(want.x(550), drawn.h - 2), [0, 0, 0, 0]);
  });
});

test('one chart at a fixed width, figure by figure', async () => {
  const ex = exchange({
    id: 1, state: 'done', status: 200, timing: { ttfb_ms: 100, ttft_ms: 200, last_token_ms: 800, total_ms: 1000 },
    marks: [{ t_ms: 200, chars: 40 }, { t_ms: 250, chars: 10 }, { t_ms: 300, chars: 20 }, { t_ms: 800, chars: 5 }],
  });
  await timeline(ex, { scale: 2 }, async (ui) => {
    // A canvas box of 418 by 220 pixels: 416 by 218 inside its border, so the plot is 400 by 186
    // and a millisecond is 0.4 pixels of it.
    await ui.eval(() => {
      const fixed = document.createElement('style');
      fixed.textContent = 'canvas.timeline { width: 418px; }';
      document.head.appendChild(fixed);
      schedule(false, true);
    });
    await ui.frame();
    const { w, h, pxW, pxH, log } = await chart(ui);
    assert.deepEqual([w, h, pxW, pxH], [416, 218, 832, 436]);
    const calls = log.map((c) => [c.op, ...c.args]);
    const labels = log.filter((c) => c.op === 'fillText');
    const [w0, w1, w2, w3, w4] = labels.map((c) => c.width);
    const want = [
      ['setTransform', 2, 0, 0, 2, 0, 0],
      ['clearRect', 0, 0, 416, 218],
      ['fillText', '0ms', 0, 212],
      ['fillText', '250ms', 108 - w1 / 2, 212],
      ['fillText', '500ms', 208 - w2 / 2, 212],
      ['fillText', '750ms', 308 - w3 / 2, 212],
      ['fillText', '1000ms', 416 - w4, 212],
      ['fillRect', 87, 10, 2, 186],
      ['fillRect', 107, 149.5, 2, 46.5],
      ['fillRect', 127, 103, 2, 93],
      ['fillRect', 327, 172.75, 2, 23.25],
      ['moveTo', 48, 10], ['lineTo', 48, 196], ['stroke'],
      ['moveTo', 88, 10], ['lineTo', 88, 196], ['stroke'],
      ['fillRect', 128, 10, 200, 186],
    ];
    assert.ok(w0 / 2 > 8 && w4 / 2 > 8, 'the end labels are held within the canvas');
    assert.equal(calls.length, want.length, JSON.stringify(calls));
    calls.forEach((got, i) => {
      assert.equal(got[0], want[i][0], `call ${i}`);
      assert.equal(got.length, want[i].length, `call ${i}`);
      for (let k = 1; k < got.length; k++) {
        if (typeof got[k] === 'number') assert.ok(close(got[k], want[i][k]), `call ${i} (${got[0]}): ${got.slice(1)} is not ${want[i].slice(1)}`);
        else assert.equal(got[k], want[i][k]);
      }
    });
    assert.deepEqual(log.filter((c) => c.op === 'fillRect').map((c) => c.fill), ['#0969da', '#0969da', '#0969da', '#0969da', 'rgba(207, 34, 46, 0.2)']);
    assert.deepEqual(log.filter((c) => c.op === 'stroke').map((c) => [c.stroke, c.lineWidth]), [['#0969da', 1.5], ['#1a7f37', 1.5]]);
  });
});

// [name, timing, marks, labels]
const cases = [
  ['no marks: the labels and the known lines only', { ttfb_ms: 300, ttft_ms: null, total_ms: 400 }, [], ['0ms', '100ms', '200ms', '300ms', '400ms']],
  ['a single mark is one bar of full height', { ttfb_ms: 50, ttft_ms: 70, last_token_ms: 70, total_ms: 80 }, [{ t_ms: 70, chars: 3 }], ['0ms', '20ms', '40ms', '60ms', '80ms']],
  ['a tiny mark is still 2 pixels high', { ttfb_ms: 10, ttft_ms: 20, last_token_ms: 30, total_ms: 40 }, [{ t_ms: 20, chars: 5000 }, { t_ms: 30, chars: 1 }], ['0ms', '10ms', '20ms', '30ms', '40ms']],
  ['marks that share one time give no band', { ttfb_ms: 10, ttft_ms: 20, last_token_ms: 20, total_ms: 40 }, [{ t_ms: 20, chars: 5 }, { t_ms: 20, chars: 9 }, { t_ms: 20, chars: 2 }], ['0ms', '10ms', '20ms', '30ms', '40ms']],
  ['two equal gaps: the band covers the earlier', { ttfb_ms: 10, ttft_ms: 100, last_token_ms: 500, total_ms: 520 }, [{ t_ms: 100, chars: 4 }, { t_ms: 300, chars: 4 }, { t_ms: 310, chars: 4 }, { t_ms: 510, chars: 4 }], ['0ms', '130ms', '260ms', '390ms', '520ms']],
  ['an end of 20,000 ms switches the unit at 10,000', { ttfb_ms: 800, ttft_ms: 1200, last_token_ms: 19000, total_ms: 20000 }, [{ t_ms: 1200, chars: 10 }, { t_ms: 19000, chars: 10 }], ['0ms', '5000ms', '10.0s', '15.0s', '20.0s']],
  ['no times at all: an end of 1 ms', { }, [], ['0ms', '0ms', '1ms', '1ms', '1ms']],
];

for (const [name, t, marks, labels] of cases) {
  test(`timeline: ${name}`, async () => {
    const ex = exchange({ id: 1, state: 'done', status: 200, timing: t, marks });
    await timeline(ex, {}, async (ui) => {
      check(await chart(ui), ex, summarize(ex), LIGHT, labels);
    });
  });
}

test('a live exchange before its first token: only the first-byte line, and the scale ends there', async () => {
  const ex = exchange({ id: 1, state: 'streaming', status: 200, timing: { ttfb_ms: 640 } });
  await timeline(ex, {}, async (ui) => {
    const drawn = await chart(ui);
    check(drawn, ex, summarize(ex), LIGHT, ['0ms', '160ms', '320ms', '480ms', '640ms']);
    assert.equal(drawn.log.filter((c) => c.op === 'stroke').length, 1);
  });
  const early = exchange({ id: 1, state: 'streaming', status: 200, timing: { ttfb_ms: 0.4 } });
  await timeline(early, {}, async (ui) => {
    check(await chart(ui), early, summarize(early), LIGHT, ['0ms', '0ms', '1ms', '1ms', '1ms']);
  });
});

test('the chart grows live from the deltas and the summary', async () => {
  const { steps } = anthropicToolUse({ id: 2 });
  const ex = steps[4].snapshot;
  await timeline(ex, { list: [steps[4].summary] }, async (ui) => {
    let drawn = await chart(ui);
    // Two reasoning marks so far: two bars and the band between them.
    assert.equal(drawn.log.filter((c) => c.op === 'fillRect').length, 3);
    for (const step of steps.slice(5)) await ui.emit(step.events);
    await ui.frame();
    drawn = await chart(ui);
    // The page marks only steps with output characters; the summary's timing is the final one.
    const final = steps.at(-1).snapshot;
    const shown = { ...final, marks: final.marks.filter((m) => m.chars > 0) };
    check(drawn, shown, steps.at(-1).summary, LIGHT, ['0ms', '259ms', '518ms', '778ms', '1037ms']);
  });
});

test('the dark palette: the chart takes the dark colours', async () => {
  const ex = tool.at(-1).snapshot;
  await timeline(ex, { colorScheme: 'dark' }, async (ui) => {
    check(await chart(ui), ex, summarize(ex), DARK, ['0ms', '259ms', '518ms', '778ms', '1037ms']);
  });
});

test('a colour scheme change is picked up at the next drawing', async () => {
  const ex = tool.at(-1).snapshot;
  await timeline(ex, {}, async (ui) => {
    await ui.page.emulateMedia({ colorScheme: 'dark' });
    await ui.eval(() => schedule(false, true));
    await ui.frame();
    check(await chart(ui), ex, summarize(ex), DARK, ['0ms', '259ms', '518ms', '778ms', '1037ms']);
  });
});

test('a wider window redraws the chart at its new width with a backing store to match', async () => {
  const ex = tool.at(-1).snapshot;
  await timeline(ex, { scale: 2, viewport: { width: 1000, height: 700 } }, async (ui) => {
    const before = await chart(ui);
    await ui.page.setViewportSize({ width: 1600, height: 800 });
    await ui.settle();
    const after = await chart(ui);
    assert.ok(after.w > before.w + 100, `${after.w} after ${before.w}`);
    assert.equal(after.pxW, Math.round(after.w * 2));
    check(after, ex, summarize(ex), LIGHT, ['0ms', '259ms', '518ms', '778ms', '1037ms']);
  });
});

test('an exchange that the list does not hold draws from its own timing', async () => {
  const ex = tool.at(-1).snapshot;
  await timeline(ex, { listed: false }, async (ui) => {
    check(await chart(ui), ex, ex, LIGHT, ['0ms', '259ms', '518ms', '778ms', '1037ms']);
  });
});
