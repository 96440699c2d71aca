// The static frame, the palettes and the layout, the page's policy, and texts with markup shown
// as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pageSession, UI_DIR } from './lib/page.js';
import { openaiChat, exchange, summarize, summary, status, ev, d } from './lib/records.js';

const session = pageSession();
const page = session.page;

const source = (name) => readFileSync(path.join(UI_DIR, name), 'utf8');

test('the source: one classic script, no inline script or handler, no outside resource, no HTML from text, no storage', () => {
  const html = source('index.html');
  const js = source('app.js');
  const css = source('style.css');
  assert.deepEqual(html.match(/<script\b[^>]*>/g), ['<script src="app.js">']);
  assert.match(html, /<script src="app.js"><\/script>\s*<\/body>/, 'the script is the last thing in the body');
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i, 'no inline event handlers');
  assert.doesNotMatch(html, /\sstyle\s*=/i);
  assert.match(html, /Setup &amp; routes/);
  assert.doesNotMatch(html + css, /https?:\/\/(?!your-upstream-host)/, 'nothing from elsewhere');
  assert.doesNotMatch(css, /@import|url\(/);
  assert.doesNotMatch(js, /\b(innerHTML|outerHTML|insertAdjacentHTML|document\.write|eval|Function|localStorage|sessionStorage|indexedDB|cookie)\b/);
  assert.doesNotMatch(js, /^\s*(import|export)\b/m, 'a classic script');
  assert.doesNotMatch(js, /\bfetch\(|XMLHttpRequest|WebSocket/, 'the bridge is the only way out');
});

test('the frame: head, elements, ids, classes and fixed texts', async () => {
  await page({ hold: { get_status: true }, wait: false }, async (ui) => {
    await ui.page.waitForFunction(() => window.__mock.held.length === 1);
    const frame = await ui.eval(() => {
      const pick = (e) => e && {
        tag: e.tagName.toLowerCase(), id: e.id || undefined, cls: e.className || undefined,
      };
      const q = (s) => document.querySelector(s);
      return {
        lang: document.documentElement.lang,
        charset: document.characterSet,
        viewport: q('meta[name=viewport]').content,
        title: document.title,
        sheets: Array.from(document.querySelectorAll('link[rel=stylesheet]'), (l) => l.getAttribute('href')),
        body: Array.from(document.body.children, pick),
        bar: Array.from(q('header').children, (e) => ({ ...pick(e), text: e.textContent })),
        port: { type: q('#port').type, min: q('#port').min, max: q('#port').max, parent: q('#port').parentElement.className },
        filter: { type: q('#filter').type, placeholder: q('#filter').placeholder },
        setup: Array.from(q('#setup').children, (col) => ({ ...pick(col), parts: Array.from(col.children, (e) => ({ ...pick(e), text: e.textContent.replace(/\s+/g, ' ').trim() })) })),
        routesHead: Array.from(q('.routes thead tr').cells, (c) => c.textContent),
        hint: q('#setup .setup-col p:last-child').innerHTML,
        list: Array.from(q('.list table thead tr').cells, (c) => c.textContent),
        listParts: Array.from(q('main').children, (e) => ({ ...pick(e), inner: Array.from(e.children, pick) })),
        empty: q('#empty').innerHTML,
        detail: q('#detail').innerHTML,
      };
    });
    assert.deepEqual({ lang: frame.lang, charset: frame.charset, viewport: frame.viewport, title: frame.title, sheets: frame.sheets },
      { lang: 'en', charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1', title: 'Tarnwick', sheets: ['style.css'] });
    assert.deepEqual(frame.body, [
      { tag: 'header', id: undefined, cls: 'bar' },
      { tag: 'section', id: 'setup', cls: 'setup hidden' },
      { tag: 'main', id: undefined, cls: 'main' },
      { tag: 'script', id: undefined, cls: undefined },
    ]);
    assert.deepEqual(frame.bar, [
      { tag: 'span', id: 'status', cls: 'status', text: 'starting\u2026' },
      { tag: 'label', id: undefined, cls: 'port', text: 'Port ' },
      { tag: 'button', id: 'apply-port', cls: undefined, text: 'Apply' },
      { tag: 'input', id: 'filter', cls: undefined, text: '' },
      { tag: 'button', id: 'toggle-setup', cls: undefined, text: 'Setup & routes' },
      { tag: 'button', id: 'clear', cls: undefined, text: 'Clear' },
    ]);
    assert.deepEqual(frame.port, { type: 'number', min: '1', max: '65535', parent: 'port' });
    assert.deepEqual(frame.filter, { type: 'search', placeholder: 'Filter by model, path, status\u2026' });
    assert.deepEqual(frame.setup, [
      { tag: 'div', id: undefined, cls: 'setup-col', parts: [
        { tag: 'h3', id: undefined, cls: undefined, text: 'Point your app at the proxy' },
        { tag: 'p', id: undefined, cls: 'muted', text: "Swap the provider's base URL for the proxy's. Keys and headers pass through untouched; keys are masked in the UI." },
        { tag: 'pre', id: 'snippets', cls: undefined, text: '' },
        { tag: 'p', id: undefined, cls: 'muted', text: 'For an endpoint without a route, send any path with the header x-upstream-base: https://your-upstream-host.' },
      ] },
      { tag: 'div', id: undefined, cls: 'setup-col', parts: [
        { tag: 'h3', id: undefined, cls: undefined, text: 'Routes' },
        { tag: 'table', id: undefined, cls: 'routes', text: 'PrefixUpstream base URL' },
        { tag: 'div', id: undefined, cls: 'row', text: 'Add route Save Reset to defaults' },
      ] },
    ]);
    assert.deepEqual(frame.routesHead, ['Prefix', 'Upstream base URL', '']);
    assert.equal(frame.hint, 'For an endpoint without a route, send any path with the header <code>x-upstream-base: https://your-upstream-host</code>.');
    assert.deepEqual(await ui.eval(() => Array.from(document.querySelector('#setup .row').children, (e) => [e.tagName, e.id, e.className])), [
      ['BUTTON', 'add-route', ''], ['BUTTON', 'save-routes', ''], ['BUTTON', 'reset-routes', ''], ['SPAN', 'routes-msg', 'muted'],
    ]);
    assert.equal(await ui.eval(() => document.querySelector('.routes tbody').id), 'routes-body');
    assert.deepEqual(frame.list, ['#', 'Time', 'Model', 'Status', 'TTFT', 'Total', 'Tokens', 'tok/s']);
    assert.deepEqual(frame.listParts, [
      { tag: 'section', id: undefined, cls: 'list', inner: [{ tag: 'table', id: undefined, cls: undefined }, { tag: 'div', id: 'empty', cls: 'empty' }] },
      { tag: 'section', id: 'detail', cls: 'detail', inner: [{ tag: 'div', id: undefined, cls: 'placeholder' }] },
    ]);
    assert.equal(await ui.eval(() => document.querySelector('.list tbody').id), 'rows');
    assert.equal(frame.empty, 'No requests yet. Open <b>Setup &amp; routes</b> to point an app at the proxy.');
    assert.equal(frame.detail, '<div class="placeholder">Select a request</div>');
    await ui.release('get_status');
  });
});

const PALETTE = [
  ['--bg', '#ffffff', '#0d1117'],
  ['--panel', '#f6f8fa', '#161b22'],
  ['--border', '#d0d7de', '#30363d'],
  ['--text', '#1f2328', '#e6edf3'],
  ['--muted', '#656d76', '#8d96a0'],
  ['--accent', '#0969da', '#4493f8'],
  ['--ok', '#1a7f37', '#3fb950'],
  ['--warn', '#9a6700', '#d29922'],
  ['--err', '#cf222e', '#f85149'],
  ['--reason', '#8250df', '#a371f7'],
  ['--tool', '#bc4c00', '#f0883e'],
  ['--sel', '#ddf4ff', '#1f2d3d'],
  ['--mono', 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace', 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace'],
];

const rgb = (hex) => `rgb(${parseInt(hex.slice(1, 3), 16)}, ${parseInt(hex.slice(3, 5), 16)}, ${parseInt(hex.slice(5, 7), 16)})`;

for (const [scheme, column] of [['light', 1], ['dark', 2]]) {
  test(`the ${scheme} palette and where it shows`, async () => {
    const a = openaiChat({ id: 1 }).steps;
    const list = [
      summary({ id: 2, state: 'pending' }),
      summary({ id: 3, state: 'streaming', status: 200 }),
      summary({ id: 4, state: 'done', status: 200 }),
      summary({ id: 5, state: 'error', status: 500 }),
      summary({ id: 6, state: 'cancelled', status: 200 }),
      a[6].summary,
    ];
    const ex = exchange({ ...a[6].snapshot, assembled: { ...a[6].snapshot.assembled, reasoning: 'thinking', tool_calls: [{ index: 0, id: 'c', name: 'f', arguments: '{}' }] } });
    await page({ colorScheme: scheme, list, exchanges: [ex] }, async (ui) => {
      const props = await ui.eval((names) => names.map((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim()), PALETTE.map(([n]) => n));
      assert.deepEqual(props, PALETTE.map((p) => p[column]));
      await ui.clickRow(1);
      await ui.settle();
      const p = Object.fromEntries(PALETTE.map((row) => [row[0], row[column]]));
      const look = await ui.eval(() => {
        const cs = (s, pseudo) => getComputedStyle(document.querySelector(s), pseudo);
        const badge = (state) => cs(`#rows .s-${state}`).color;
        return {
          body: [cs('body').backgroundColor, cs('body').color, cs('body').fontSize, cs('body').lineHeight],
          bar: cs('.bar').backgroundColor,
          button: [cs('#clear').backgroundColor, cs('#clear').borderTopColor, cs('#clear').borderTopLeftRadius, cs('#clear').paddingTop, cs('#clear').paddingLeft],
          header: [cs('.list th').backgroundColor, cs('.list th').color],
          badges: ['pending', 'streaming', 'done', 'error', 'cancelled'].map(badge),
          badgeBorder: cs('#rows .s-done').borderTopColor,
          selected: cs('#rows tr.sel').backgroundColor,
          dot: cs('#status', '::before').color,
          reasoning: cs('.block.reasoning pre').color,
          toolEdge: [cs('.tool').borderLeftColor, cs('.tool').borderLeftWidth, cs('.tool .name').color],
          cursor: [cs('.block:not(.reasoning) pre', '::after').content, cs('.block:not(.reasoning) pre', '::after').color, cs('.block:not(.reasoning) pre', '::after').animationName, cs('.block:not(.reasoning) pre', '::after').animationDuration, cs('.block:not(.reasoning) pre', '::after').animationIterationCount, cs('.block:not(.reasoning) pre', '::after').animationTimingFunction],
          activeTab: [cs('.tabs .active').borderBottomColor, cs('.tabs .active').fontWeight],
          mono: cs('.d-title').fontFamily,
          border: cs('.d-head').borderBottomColor,
          metricLabel: cs('.metric span').color,
        };
      });
      assert.deepEqual(look.body, [rgb(p['--bg']), rgb(p['--text']), '13px', `${13 * 1.4}px`]);
      assert.equal(look.bar, rgb(p['--panel']));
      assert.deepEqual(look.button, [rgb(p['--panel']), rgb(p['--border']), '6px', '4px', '10px']);
      assert.deepEqual(look.header, [rgb(p['--panel']), rgb(p['--muted'])]);
      assert.deepEqual(look.badges, [p['--accent'], p['--accent'], p['--ok'], p['--err'], p['--warn']].map(rgb));
      assert.equal(look.badgeBorder, rgb(p['--ok']));
      assert.equal(look.selected, rgb(p['--sel']));
      assert.equal(look.dot, rgb(p['--ok']));
      assert.equal(look.reasoning, rgb(p['--reason']));
      assert.deepEqual(look.toolEdge, [rgb(p['--tool']), '3px', rgb(p['--tool'])]);
      assert.deepEqual(look.cursor, ['"\u258d"', rgb(p['--accent']), 'blink', '1s', 'infinite', 'steps(2)']);
      assert.deepEqual(look.activeTab, [rgb(p['--accent']), '600']);
      assert.equal(look.mono, p['--mono']);
      assert.equal(look.border, rgb(p['--border']));
      assert.equal(look.metricLabel, rgb(p['--muted']));
    });
  });
}

test('the cursor blinks: full, half, no and half opacity for a quarter second each', async () => {
  const ex = exchange({ id: 1, state: 'streaming', status: 200, assembled: { text: 'Hello' } });
  await page({ list: [summarize(ex)], exchanges: [ex] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    const got = await ui.eval(() => {
      const rules = Array.from(document.styleSheets).flatMap((sheet) => Array.from(sheet.cssRules));
      const blink = rules.find((r) => r instanceof CSSKeyframesRule && r.name === 'blink');
      const keyframes = Array.from(blink.cssRules, (k) => [k.keyText, k.style.length, k.style.opacity]);
      const text = document.querySelector('.block:not(.reasoning) pre');
      const animation = document.getAnimations().find((a) => a.animationName === 'blink');
      animation.pause();
      const opacity = [0, 125, 249, 250, 375, 499, 500, 625, 749, 750, 875, 999].map((t) => {
        animation.currentTime = t;
        return Number(getComputedStyle(text, '::after').opacity);
      });
      return { keyframes, pseudo: animation.effect.pseudoElement, target: animation.effect.target === text, opacity };
    });
    assert.deepEqual(got.keyframes, [['50%', 1, '0']]);
    assert.deepEqual([got.pseudo, got.target], ['::after', true]);
    assert.deepEqual(got.opacity, [1, 1, 1, 0.5, 0.5, 0.5, 0, 0, 0, 0.5, 0.5, 0.5]);
  });
});

test('the palette follows a change of the system colour scheme at once', async () => {
  await page({}, async (ui) => {
    const bg = () => ui.eval(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(await bg(), 'rgb(255, 255, 255)');
    await ui.page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await bg(), 'rgb(13, 17, 23)');
  });
});

test('at the minimum window size the list keeps 360 and the filter 120 pixels; list and pane scroll under a fixed bar', async () => {
  const list = [];
  for (let id = 1; id <= 60; id++) list.push(summary({ id, model: `a-model-name-that-is-far-too-long-for-its-column-${id}` }));
  const long = exchange({ id: 60, state: 'done', status: 200, path: `/openai/v1/${'very-long-segment-'.repeat(20)}`, assembled: { text: 'word '.repeat(3000) } });
  list[59] = summarize(long);
  await page({ viewport: { width: 820, height: 500 }, list, exchanges: [long] }, async (ui) => {
    await ui.clickRow(60);
    await ui.settle();
    const box = await ui.eval(() => {
      const r = (s) => document.querySelector(s).getBoundingClientRect();
      const list = document.querySelector('.list');
      const pane = document.querySelector('.pane');
      const cell = document.querySelectorAll('#rows td.model')[1];
      return {
        list: r('.list').width,
        filter: r('#filter').width,
        page: [document.scrollingElement.scrollHeight, window.innerHeight, document.scrollingElement.scrollWidth, window.innerWidth],
        listScrolls: list.scrollHeight > list.clientHeight,
        paneScrolls: pane.scrollHeight > pane.clientHeight,
        paneWide: [pane.scrollWidth, pane.clientWidth],
        detailRight: r('#detail').right,
        cell: [cell.getBoundingClientRect().width, getComputedStyle(cell).textOverflow, cell.scrollWidth > cell.clientWidth],
      };
    });
    assert.ok(box.list >= 360, `list ${box.list}`);
    assert.ok(box.filter >= 120, `filter ${box.filter}`);
    assert.equal(box.page[0], box.page[1], 'the page itself does not scroll');
    assert.equal(box.page[2], box.page[3]);
    assert.deepEqual([box.listScrolls, box.paneScrolls], [true, true], JSON.stringify(box));
    assert.equal(box.paneWide[0], box.paneWide[1], 'a long path breaks instead of widening the pane');
    assert.ok(box.detailRight <= 820);
    assert.ok(box.cell[0] <= 180 + 16 + 1, `model cell ${box.cell[0]}`);
    assert.deepEqual(box.cell.slice(1), ['ellipsis', true]);
    await ui.eval(() => {
      document.querySelector('.list').scrollTop = 400;
    });
    const bar = await ui.eval(() => [document.querySelector('.bar').getBoundingClientRect().top, document.querySelector('.list th').getBoundingClientRect().top - document.querySelector('.list').getBoundingClientRect().top]);
    assert.deepEqual(bar, [0, 0], 'the bar stays and the list header sticks to the top');
  });
});

test('the page\'s policy refuses inline and outside scripts, outside images and a fetch to the proxy\'s port', async () => {
  await page({}, async (ui) => {
    assert.match(session.server.policy, /^default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src [^;]+; script-src 'self' 'sha256-[A-Za-z0-9+/=]+'$/);
    const outcome = await ui.eval(async () => {
      window.ranInline = false;
      const inline = document.createElement('script');
      inline.textContent = 'window.ranInline = true;';
      document.body.appendChild(inline);
      const outside = document.createElement('script');
      outside.src = 'http://127.0.0.2:9/x.js';
      document.body.appendChild(outside);
      const img = document.createElement('img');
      img.src = 'http://127.0.0.2:9/x.png';
      document.body.appendChild(img);
      let fetched = 'allowed';
      try {
        await fetch('http://127.0.0.1:8787/openai/v1/models');
      } catch (e) {
        fetched = 'refused';
      }
      await new Promise((r) => setTimeout(r, 100));
      const seen = window.__mock.violations.splice(0);
      inline.remove();
      outside.remove();
      img.remove();
      return { ranInline: window.ranInline, fetched, seen };
    });
    // The browser reports each refusal on its console too; those are the expected ones.
    ui.errors.length = 0;
    assert.equal(outcome.ranInline, false);
    assert.equal(outcome.fetched, 'refused');
    assert.deepEqual(outcome.seen.map((v) => v.split(' ')[0]).sort(), ['connect-src', 'img-src', 'script-src-elem', 'script-src-elem']);
  });
});

test('texts with markup are shown as text everywhere', async () => {
  const mark = '<img src=x onerror="window.pwned=1"><b>bold</b>';
  const rec = exchange({
    id: 1, state: 'done', status: 200, path: `/openai/${mark}`, upstream_url: `https://api.openai.com/${mark}`,
    route: mark, request_model: mark, error: `<script>window.pwned=2</script>`,
    request_headers: [['x-note', mark]], response_headers: [['x-reply', mark]],
    request_body: `{"prompt": "${mark.replace(/"/g, '\\"')}"}`,
    assembled: { model: mark, text: `<script>window.pwned=3</script>${mark}`, reasoning: `<i>${mark}</i>`, tool_calls: [{ index: 0, id: `<u>${mark}</u>`, name: `<svg onload="window.pwned=4">`, arguments: mark }], errors: [mark], stop_reason: `<em>${mark}</em>` },
    frames: [{ t_ms: 5, raw: `data: ${mark}` }],
  });
  const st = status({ running: false, address: null, error: `<img src=y onerror="window.pwned=5">`, config: { routes: [{ prefix: mark, upstream: mark }] } });
  await page({ status: st, list: [summarize(rec)], exchanges: [rec] }, async (ui) => {
    await ui.clickRow(1);
    await ui.settle();
    const seen = [];
    for (const tab of ['Stream', 'Raw events', 'Request', 'Response', 'Timeline']) {
      await ui.page.click(`.tabs button:text-is("${tab}")`);
      await ui.frame();
      seen.push(await ui.eval(() => document.querySelector('.pane').textContent));
    }
    await ui.reply('set_routes', { error: mark });
    await ui.page.click('#save-routes');
    await ui.settle();
    const found = await ui.eval(() => ({
      pwned: window.pwned,
      elements: document.querySelectorAll('img, svg, i, u, em, script:not([src]), #rows b, #detail b:not(.metric b), .pane b').length,
      row: document.querySelector('#rows td.model').textContent,
      title: document.querySelector('.d-title').textContent,
      error: document.querySelector('.d-error').textContent,
      stop: document.querySelectorAll('.metric b')[10].textContent,
      status: document.getElementById('status').textContent,
      snippets: document.getElementById('snippets').textContent,
      routeField: document.querySelector('#routes-body input').value,
      msg: document.getElementById('routes-msg').textContent,
    }));
    assert.equal(found.pwned, undefined);
    assert.equal(found.elements, 0);
    assert.equal(found.row, mark);
    assert.equal(found.title, `POST /openai/${mark}`);
    assert.equal(found.error, '<script>window.pwned=2</script>');
    assert.equal(found.stop, `<em>${mark}</em>`);
    assert.equal(found.status, '<img src=y onerror="window.pwned=5">');
    assert.ok(found.snippets.includes(`/${mark}/\u2026`));
    assert.equal(found.routeField, mark);
    assert.equal(found.msg, mark);
    assert.ok(seen[0].includes(`<script>window.pwned=3</script>${mark}`));
    assert.ok(seen[0].includes('<svg onload="window.pwned=4">'));
    assert.ok(seen[1].includes(`data: ${mark}`));
    assert.ok(seen[2].includes(`x-note${mark}`));
    assert.ok(seen[3].includes(`x-reply${mark}`));
  });
});
