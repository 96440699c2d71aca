// Screenshots of the page in light and dark, kept as test artefacts: the list, the detail's Stream,
// Timeline and Raw events tabs, and the set-up panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { pageSession, ARTIFACTS } from './lib/page.js';
import { Recorder, anthropicToolUse, openaiChat, summarize, summary, status, d, eventsOf } from './lib/records.js';

const session = pageSession();

const T = Date.UTC(2025, 2, 14, 9, 26, 53);

// A Gemini answer of 48 chunks with one long pause in the middle, finished.
function geminiLong(id) {
  const rec = new Recorder({
    id, started_at: T + 9000, path: '/gemini/v1beta/models/gemini-2.5-flash:streamGenerateContent',
    route: 'gemini', upstream_url: 'https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse&key=\u2022\u2022\u2022\u2022c9Qe',
    request_model: null, request_headers: [['host', '127.0.0.1:8787'], ['content-type', 'application/json'], ['x-goog-api-client', 'google-genai-sdk/1.20.0']],
    request_body: JSON.stringify({ contents: [{ role: 'user', parts: [{ text: 'Write a short poem about tarns.' }] }] }),
  });
  rec.head(318.2, 200, 'text/event-stream', [['server', 'scaffolding on HTTPServer2']]);
  const words = 'High in the fold of the fells a tarn lies still, holding the sky like a coin in a palm; the wind writes on it and the wind erases, and the sheep come down to drink at the edge of the cold, clear water where the heather ends and the stones begin, and nobody hears the curlew but the hill.'.split(' ');
  let t = 690;
  words.forEach((w, i) => {
    t += i === 24 ? 640 : 20 + ((i * 37) % 45);
    const text = `${w} `;
    const raw = `data: ${JSON.stringify({ candidates: [{ content: { parts: [{ text }], role: 'model' }, index: 0 }], modelVersion: 'gemini-2.5-flash' })}`;
    rec.chunk(t, [raw], i === 0 ? [d.model('gemini-2.5-flash'), d.text(text)] : [d.text(text)]);
  });
  t += 30;
  rec.chunk(t, [`data: ${JSON.stringify({ candidates: [{ finishReason: 'STOP', index: 0 }], usageMetadata: { promptTokenCount: 9, candidatesTokenCount: 74, thoughtsTokenCount: 120 } })}`],
    [d.stop('STOP'), d.usage({ input_tokens: 9, output_tokens: 74, reasoning_tokens: 120 })]);
  rec.finish(t + 4);
  return rec;
}

function world() {
  const chat = openaiChat({ id: 1, started_at: T }).steps.at(-1);
  const tool = anthropicToolUse({ id: 2, started_at: T + 4000 });
  const gemini = geminiLong(3);
  const live = openaiChat({ id: 9, started_at: T + 61000, model: 'gpt-4.1-2025-04-14', text: 'Tarns are small mountain lakes, usually formed in a cirque carved by a glacier. Their water is cold and clear, and many of them have no stream flowing in at all: rain and snowmelt fill them. ' }).steps;
  const list = [
    chat.summary,
    tool.steps.at(-1).summary,
    summarize(gemini.ex),
    summary({ id: 4, started_at: T + 20000, path: '/ollama/api/chat', route: 'ollama', upstream_url: 'http://127.0.0.1:11434/api/chat', model: 'llama3.2', state: 'done', status: 200, timing: { ttfb_ms: 41.2, ttft_ms: 233.9, last_token_ms: 2104.6, total_ms: 2108.2, output_chars: 612 }, output_tokens: 151, tokens_per_sec: 80.7 }),
    summary({ id: 5, started_at: T + 31000, state: 'error', status: 429, error: 'Rate limit reached for gpt-4o-mini', model: 'gpt-4o-mini', timing: { ttfb_ms: 96.1, total_ms: 97.4 } }),
    summary({ id: 6, started_at: T + 38000, state: 'error', status: null, path: '/v1/chat/completions', route: null, upstream_url: 'http://127.0.0.1:9/v1/chat/completions', model: 'local-model', error: 'error sending request: connection refused', timing: { total_ms: 1.9 } }),
    summary({ id: 7, started_at: T + 45000, state: 'cancelled', status: 200, model: 'claude-haiku-4-5', path: '/anthropic/v1/messages', route: 'anthropic', upstream_url: 'https://api.anthropic.com/v1/messages', timing: { ttfb_ms: 380, ttft_ms: 455, last_token_ms: 1900, total_ms: 1911, output_chars: 303 }, output_tokens: 76, tokens_estimated: true, tokens_per_sec: 52.6 }),
    summary({ id: 8, started_at: T + 59000, state: 'pending', status: null, model: 'deepseek-reasoner', path: '/deepseek/chat/completions', route: 'deepseek', upstream_url: 'https://api.deepseek.com/chat/completions' }),
    live[20].summary,
  ];
  return { chat, tool, gemini, live, list, exchanges: [chat.snapshot, tool.steps.at(-1).snapshot, gemini.snapshot(), live[20].snapshot] };
}

async function shoot(ui, name) {
  const file = await ui.screenshot(name);
  assert.ok(statSync(file).size > 10000, `${file} holds a picture`);
}

for (const scheme of ['light', 'dark']) {
  test(`screenshots, ${scheme}`, async () => {
    const w = world();
    const ui = await session.open({ colorScheme: scheme, list: w.list, exchanges: w.exchanges, status: status() });
    try {
      await shoot(ui, `list-${scheme}`);

      // A streaming answer, opened while it streams: the output grows with its cursor.
      await ui.clickRow(9);
      await ui.settle();
      await ui.emit(eventsOf(w.live, 21, 30));
      await ui.frame();
      await shoot(ui, `detail-stream-live-${scheme}`);

      await ui.clickRow(2);
      await ui.settle();
      await shoot(ui, `detail-stream-${scheme}`);

      await ui.clickRow(3);
      await ui.settle();
      await ui.page.click('.tabs button:text-is("Timeline")');
      await ui.frame();
      await shoot(ui, `detail-timeline-${scheme}`);

      await ui.page.click('.tabs button:text-is("Raw events")');
      await ui.frame();
      await shoot(ui, `detail-raw-${scheme}`);

      await ui.page.click('.tabs button:text-is("Request")');
      await ui.frame();
      await shoot(ui, `detail-request-${scheme}`);

      await ui.page.click('.tabs button:text-is("Stream")');
      await ui.page.click('#toggle-setup');
      await ui.page.click('#add-route');
      const last = ui.page.locator('#routes-body tr').last();
      await last.locator('input').nth(0).fill('myapi');
      await ui.reply('set_routes', { error: "Upstream for 'myapi' must start with http:// or https://" });
      await ui.page.click('#save-routes');
      await ui.settle();
      await ui.page.mouse.move(0, 0);
      await shoot(ui, `setup-end-${scheme}`);
      await ui.eval(() => {
        document.getElementById('setup').scrollTop = 0;
      });
      await shoot(ui, `setup-${scheme}`);
    } finally {
      await ui.close();
    }
  });
}

test('screenshot at the minimum window size', async () => {
  const w = world();
  const ui = await session.open({ viewport: { width: 820, height: 500 }, list: w.list, exchanges: w.exchanges });
  try {
    await ui.clickRow(2);
    await ui.settle();
    await shoot(ui, 'minimum-size-light');
  } finally {
    await ui.close();
  }
  assert.ok(ARTIFACTS);
});
