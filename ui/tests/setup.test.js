// The proxy's side of the page: the status line, the port, the set-up lines and the routes editor.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession } from './lib/page.js';
import { status, DEFAULT_ROUTES } from './lib/records.js';

const session = pageSession();
const page = session.page;

const statusLine = (ui) => ui.eval(() => {
  const s = document.getElementById('status');
  const dot = getComputedStyle(s, '::before');
  return { cls: s.className, text: s.textContent, dot: dot.content, colour: dot.color, port: document.getElementById('port').value };
});

test('the status line: running, failed and stopped', async (t) => {
  const cases = [
    ['running', status(), { cls: 'status ok', text: 'Proxy listening on http://127.0.0.1:8787', dot: '"\u25cf"', colour: 'rgb(26, 127, 55)', port: '8787' }],
    ['failed to start', status({ running: false, address: null, error: 'Could not listen on 127.0.0.1:8080: Address already in use (os error 98)', config: { port: 8080 } }),
      { cls: 'status err', text: 'Could not listen on 127.0.0.1:8080: Address already in use (os error 98)', dot: '"\u25cf"', colour: 'rgb(207, 34, 46)', port: '8080' }],
    ['stopped without an error', status({ running: false, address: null }), { cls: 'status err', text: 'Proxy stopped', dot: '"\u25cf"', colour: 'rgb(207, 34, 46)', port: '8787' }],
    ['system-chosen port', status({ address: '127.0.0.1:40211', config: { port: 0 } }), { cls: 'status ok', text: 'Proxy listening on http://127.0.0.1:40211', dot: '"\u25cf"', colour: 'rgb(26, 127, 55)', port: '0' }],
  ];
  for (const [name, st, want] of cases) {
    await t.test(name, async () => {
      await page({ status: st }, async (ui) => {
        assert.deepEqual(await statusLine(ui), want);
      });
    });
  }
});

test('the status line reads "starting…" until the first status arrives', async () => {
  const ui = await session.open({ wait: false, hold: { get_status: true } });
  try {
    await ui.page.waitForFunction(() => window.__mock.held.length === 1);
    assert.deepEqual(await statusLine(ui), { cls: 'status', text: 'starting\u2026', dot: 'none', colour: 'rgb(31, 35, 40)', port: '' });
    await ui.release('get_status');
    await ui.settle();
    assert.equal((await statusLine(ui)).text, 'Proxy listening on http://127.0.0.1:8787');
  } finally {
    await ui.close();
  }
});

const BASE_LINES = (base) => [
  '# OpenAI SDKs, and any OpenAI-compatible client',
  `export OPENAI_BASE_URL=${base}/openai/v1`,
  '',
  '# Anthropic SDKs (also works for Claude Code)',
  `export ANTHROPIC_BASE_URL=${base}/anthropic`,
  '',
  '# Google Gen AI SDK (Python)',
  `client = genai.Client(http_options={"base_url": "${base}/gemini"})`,
  '',
  '# Ollama (native API)',
  `client = ollama.Client(host="${base}/ollama")`,
  '',
  '# Other routes: keep the provider path after the prefix',
];
const routeLine = (base, r) => `#   ${base}/${r.prefix}/\u2026  \u2192  ${r.upstream}/\u2026`;

test('the set-up lines', async (t) => {
  const cases = [
    ['the default routes', status(), 'http://127.0.0.1:8787', DEFAULT_ROUTES.slice(4)],
    ['stopped: the base comes from bind and port', status({ running: false, address: null, config: { bind: '0.0.0.0', port: 9000 } }), 'http://0.0.0.0:9000', DEFAULT_ROUTES.slice(4)],
    ['no openai route, and a mistral one', status({ config: { routes: [{ prefix: 'mistral', upstream: 'https://api.mistral.ai' }] } }), 'http://127.0.0.1:8787', [{ prefix: 'mistral', upstream: 'https://api.mistral.ai' }]],
    ['no routes at all', status({ config: { routes: [] } }), 'http://127.0.0.1:8787', []],
    ['the four names are matched exactly', status({ config: { routes: [{ prefix: 'OpenAI', upstream: 'https://api.openai.com' }, { prefix: 'gemini', upstream: 'https://g' }, { prefix: '/ollama/', upstream: 'http://127.0.0.1:11434' }] } }),
      'http://127.0.0.1:8787', [{ prefix: 'OpenAI', upstream: 'https://api.openai.com' }, { prefix: '/ollama/', upstream: 'http://127.0.0.1:11434' }]],
    ['an IPv6 listener', status({ address: '[::1]:8787', config: { bind: '::1' } }), 'http://[::1]:8787', DEFAULT_ROUTES.slice(4)],
    ['stopped on an IPv6 bind: the literal goes in brackets', status({ running: false, address: null, config: { bind: '::1', port: 9000 } }), 'http://[::1]:9000', DEFAULT_ROUTES.slice(4)],
    ['stopped on a bracketed IPv6 bind', status({ running: false, address: null, config: { bind: '[::]', port: 9000 } }), 'http://[::]:9000', DEFAULT_ROUTES.slice(4)],
  ];
  for (const [name, st, base, others] of cases) {
    await t.test(name, async () => {
      await page({ status: st }, async (ui) => {
        const text = await ui.textContent('#snippets');
        assert.equal(text, [...BASE_LINES(base), ...others.map((r) => routeLine(base, r))].join('\n'));
      });
    });
  }
});

test('Apply sends a whole port from 1 to 65535 and nothing else', async (t) => {
  const cases = [['8080', 8080], ['1', 1], ['65535', 65535], ['0', null], ['65536', null], ['80.5', null], ['', null], ['-1', null]];
  for (const [typed, sent] of cases) {
    await t.test(JSON.stringify(typed), async () => {
      await page({}, async (ui) => {
        await ui.page.fill('#port', typed);
        await ui.page.click('#apply-port');
        await ui.settle();
        const calls = await ui.calls('set_port');
        if (sent === null) {
          assert.deepEqual(calls, []);
          assert.equal(await ui.textContent('#status'), 'Proxy listening on http://127.0.0.1:8787');
        } else {
          assert.deepEqual(calls, [{ cmd: 'set_port', args: { port: sent } }]);
          assert.equal(await ui.textContent('#status'), `Proxy listening on http://127.0.0.1:${sent}`);
          assert.match(await ui.textContent('#snippets'), new RegExp(`OPENAI_BASE_URL=http://127.0.0.1:${sent}/openai/v1`));
        }
      });
    });
  }
});

test('a port change leaves the routes editor alone; a refused one changes nothing', async () => {
  await page({}, async (ui) => {
    await ui.page.click('#toggle-setup');
    await ui.page.locator('#routes-body input').first().fill('edited');
    await ui.page.fill('#port', '9001');
    await ui.page.click('#apply-port');
    await ui.settle();
    assert.equal(await ui.page.locator('#routes-body input').first().inputValue(), 'edited');
    await ui.reply('set_port', { error: 'Could not write the configuration: permission denied' });
    await ui.page.fill('#port', '9002');
    await ui.page.click('#apply-port');
    await ui.settle();
    assert.equal(await ui.textContent('#status'), 'Proxy listening on http://127.0.0.1:9001');
    assert.equal(await ui.page.inputValue('#port'), '9002');
    assert.equal(await ui.textContent('#routes-msg'), '');
  });
});

test('a failed restart shows the failure on the status line', async () => {
  await page({}, async (ui) => {
    await ui.reply('set_port', { value: status({ running: false, address: null, error: 'Could not listen on 127.0.0.1:80: Permission denied (os error 13)', config: { port: 80 } }) });
    await ui.page.fill('#port', '80');
    await ui.page.click('#apply-port');
    await ui.settle();
    const line = await statusLine(ui);
    assert.deepEqual([line.cls, line.text], ['status err', 'Could not listen on 127.0.0.1:80: Permission denied (os error 13)']);
  });
});

test('a status that arrives while the port field has the focus leaves its text alone', async () => {
  await page({}, async (ui) => {
    await ui.page.click('#toggle-setup');
    await ui.page.fill('#port', '12345');
    await ui.page.focus('#port');
    await ui.eval(() => routesAction('reset_routes'));
    await ui.settle();
    assert.equal(await ui.textContent('#routes-msg'), 'Saved.');
    assert.equal(await ui.page.inputValue('#port'), '12345');
  });
});

test('the set-up panel toggles', async () => {
  await page({}, async (ui) => {
    const cls = () => ui.eval(() => document.getElementById('setup').className);
    assert.equal(await cls(), 'setup hidden');
    assert.equal(await ui.page.isVisible('#setup'), false);
    await ui.page.click('#toggle-setup');
    assert.equal(await cls(), 'setup');
    assert.equal(await ui.page.isVisible('#snippets'), true);
    await ui.page.click('#toggle-setup');
    assert.equal(await cls(), 'setup hidden');
  });
});

test('the set-up panel is at most 45 % of the window high, and scrolls when its content is taller', async (t) => {
  const many = Array.from({ length: 40 }, (_, i) => ({ prefix: `api${i}`, upstream: `http://127.0.0.1:${9000 + i}` }));
  // [window, routes, capped]
  const cases = [
    [[820, 500], many, true],
    [[1280, 820], many, true],
    [[1280, 1400], many, true],
    [[1280, 1400], DEFAULT_ROUTES.slice(0, 2), false],
  ];
  for (const [[width, height], routes, capped] of cases) {
    await t.test(`${width}x${height}, ${routes.length} routes`, async () => {
      await page({ viewport: { width, height }, status: status({ config: { routes } }) }, async (ui) => {
        await ui.page.click('#toggle-setup');
        const box = await ui.eval(() => {
          const panel = document.getElementById('setup');
          const r = panel.getBoundingClientRect();
          return {
            height: r.height,
            scrolls: panel.scrollHeight > panel.clientHeight,
            overflow: getComputedStyle(panel).overflowY,
            mainTop: document.querySelector('.main').getBoundingClientRect().top,
            bottom: r.bottom,
            mainBottom: document.querySelector('.main').getBoundingClientRect().bottom,
          };
        });
        if (capped) assert.ok(Math.abs(box.height - 0.45 * height) < 1, `${box.height} of ${height}`);
        else assert.ok(box.height < 0.45 * height - 10, `${box.height} of ${height}`);
        assert.deepEqual([box.scrolls, box.overflow], [capped, 'auto']);
        // The main area takes the rest of the window under the panel.
        assert.equal(box.mainTop, box.bottom);
        assert.equal(box.mainBottom, height);
      });
    });
  }
});

const editor = (ui) => ui.eval(() => Array.from(document.getElementById('routes-body').rows, (tr) => {
  const [p, u] = tr.querySelectorAll('input');
  const x = tr.querySelector('button');
  return [p.value, u.value, p.placeholder, u.placeholder, x.textContent, x.title];
}));

test('the routes editor starts with one row per route', async () => {
  await page({}, async (ui) => {
    const rows = await editor(ui);
    assert.deepEqual(rows, DEFAULT_ROUTES.map((r) => [r.prefix, r.upstream, 'myapi', 'https://host:port', '\u2715', 'Remove']));
  });
});

test('collectRoutes reads the editor', async (t) => {
  // [rows as typed, routes sent]
  const cases = [
    [[['  /myapi/  ', ' https://api.example.com:8443 ']], [{ prefix: 'myapi', upstream: 'https://api.example.com:8443' }]],
    [[['', ''], ['a', 'http://a']], [{ prefix: 'a', upstream: 'http://a' }]],
    [[['   ', '  ']], []],
    [[['//', '']], []],
    [[['only-prefix', '']], [{ prefix: 'only-prefix', upstream: '' }]],
    [[['', 'https://only-upstream']], [{ prefix: '', upstream: 'https://only-upstream' }]],
    [[['//deep//', 'https://x']], [{ prefix: 'deep', upstream: 'https://x' }]],
    [[['/ spaced /', 'https://x']], [{ prefix: ' spaced ', upstream: 'https://x' }]],
    [[['a/b', 'https://x'], ['b', 'HTTPS://X']], [{ prefix: 'a/b', upstream: 'https://x' }, { prefix: 'b', upstream: 'HTTPS://X' }]],
  ];
  await page({}, async (ui) => {
    for (const [typed, want] of cases) {
      await t.test(JSON.stringify(typed), async () => {
        const got = await ui.eval((rows) => {
          renderRoutes([]);
          for (const [p, u] of rows) addRouteRow(p, u);
          return collectRoutes();
        }, typed);
        assert.deepEqual(got, want);
      });
    }
  });
});

test('Add route, remove and Save: the shell gets the rows, and the editor shows what it stored', async () => {
  await page({ status: status({ config: { routes: DEFAULT_ROUTES.slice(0, 2) } }) }, async (ui) => {
    await ui.page.click('#toggle-setup');
    await ui.page.click('#add-route');
    const last = ui.page.locator('#routes-body tr').last();
    await last.locator('input').nth(0).fill(' /mistral/ ');
    await last.locator('input').nth(1).fill('https://api.mistral.ai ');
    await ui.page.locator('#routes-body tr').first().locator('button').click();
    await ui.page.click('#save-routes');
    await ui.settle();
    const want = [{ prefix: 'anthropic', upstream: 'https://api.anthropic.com' }, { prefix: 'mistral', upstream: 'https://api.mistral.ai' }];
    assert.deepEqual(await ui.calls('set_routes'), [{ cmd: 'set_routes', args: { routes: want } }]);
    assert.equal(await ui.textContent('#routes-msg'), 'Saved.');
    assert.deepEqual((await editor(ui)).map((r) => r.slice(0, 2)), [['anthropic', 'https://api.anthropic.com'], ['mistral', 'https://api.mistral.ai']]);
    assert.equal((await ui.textContent('#snippets')).split('\n').at(-1), routeLine('http://127.0.0.1:8787', want[1]));
  });
});

test('saving an editor with every row removed sends an empty list; the set-up lines end with line 13', async () => {
  await page({ status: status({ config: { routes: DEFAULT_ROUTES.slice(3, 6) } }) }, async (ui) => {
    await ui.page.click('#toggle-setup');
    while (await ui.page.locator('#routes-body tr').count()) await ui.page.locator('#routes-body tr button').first().click();
    await ui.page.click('#save-routes');
    await ui.settle();
    assert.deepEqual(await ui.calls('set_routes'), [{ cmd: 'set_routes', args: { routes: [] } }]);
    assert.equal(await ui.textContent('#snippets'), BASE_LINES('http://127.0.0.1:8787').join('\n'));
  });
});

test('a refused Save shows the shell\'s text and keeps the rows as typed', async () => {
  await page({}, async (ui) => {
    await ui.reply('set_routes', { error: "Upstream for 'myapi' must start with http:// or https://" });
    await ui.eval(() => {
      renderRoutes([]);
      addRouteRow('myapi', 'ftp://files');
    });
    await ui.page.click('#toggle-setup');
    await ui.page.click('#save-routes');
    await ui.settle();
    assert.equal(await ui.textContent('#routes-msg'), "Upstream for 'myapi' must start with http:// or https://");
    assert.deepEqual((await editor(ui)).map((r) => r.slice(0, 2)), [['myapi', 'ftp://files']]);
  });
});

test('Reset to defaults asks no question and shows the stored defaults', async () => {
  await page({ status: status({ config: { routes: [] } }) }, async (ui) => {
    ui.page.on('dialog', () => assert.fail('no confirmation is asked'));
    await ui.page.click('#toggle-setup');
    await ui.page.click('#reset-routes');
    await ui.settle();
    assert.deepEqual(await ui.calls('reset_routes'), [{ cmd: 'reset_routes' }]);
    assert.equal((await editor(ui)).length, 15);
    assert.equal(await ui.textContent('#routes-msg'), 'Saved.');
  });
});

test('the routes message goes after 4000 ms; an earlier action\'s timer empties a later message early', async () => {
  await page({}, async (ui) => {
    // Time stands still between the steps, and moves only by runFor.
    const t0 = Date.now();
    await ui.page.clock.install({ time: t0 });
    await ui.page.clock.pauseAt(t0 + 1000);
    await ui.page.click('#toggle-setup');
    const msg = () => ui.textContent('#routes-msg');
    await ui.page.click('#save-routes');
    await ui.page.waitForFunction(() => document.getElementById('routes-msg').textContent === 'Saved.');
    await ui.page.clock.runFor(3999);
    assert.equal(await msg(), 'Saved.');
    await ui.page.clock.runFor(1);
    assert.equal(await msg(), '');

    await ui.reply('set_routes', { error: "Invalid route prefix '/': use a single path segment" });
    await ui.page.click('#save-routes');
    await ui.page.waitForFunction(() => document.getElementById('routes-msg').textContent !== '');
    await ui.page.clock.runFor(3000);
    await ui.reply('set_routes', null);
    await ui.page.click('#save-routes');
    await ui.page.waitForFunction(() => document.getElementById('routes-msg').textContent === 'Saved.');
    await ui.page.clock.runFor(999);
    assert.equal(await msg(), 'Saved.');
    await ui.page.clock.runFor(1);
    assert.equal(await msg(), '', 'the first timer emptied the second message 1000 ms after it appeared');
  });
});
