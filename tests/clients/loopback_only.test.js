// The guard every test file imports first: which hosts it lets a socket reach.
import './lib/loopback_only.js';

import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { test } from 'node:test';

import { isLoopbackHost } from './lib/loopback_only.js';

test('only loopback addresses and localhost pass', () => {
  const table = [
    ['127.0.0.1', true],
    ['127.45.6.7', true],
    ['::1', true],
    ['[::1]', true],
    ['::ffff:127.0.0.1', true],
    ['localhost', true],
    [undefined, true],  // net's default host, localhost
    ['0.0.0.0', false],
    ['10.0.0.1', false],
    ['192.168.1.1', false],
    ['::ffff:8.8.8.8', false],
    ['fe80::1', false],
    ['128.0.0.1', false],
    ['api.openai.com', false],
    ['localhost.example', false],
  ];
  for (const [host, allowed] of table) {
    assert.equal(isLoopbackHost(host), allowed, String(host));
  }
});

test('fetch and http connect through the guarded socket', async () => {
  const hosts = [];
  const guarded = net.Socket.prototype.connect;
  assert.equal(guarded.name, 'guardedConnect');
  net.Socket.prototype.connect = function spy(...args) {
    const first = Array.isArray(args[0]) ? args[0][0] : args[0];
    hosts.push(first.host);
    return guarded.apply(this, args);
  };
  const server = http.createServer((req, res) => res.end('ok'));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const url = `http://127.0.0.1:${server.address().port}/`;
    assert.equal(await (await fetch(url)).text(), 'ok');
    await new Promise((resolve) => http.get(url, { agent: false }, (res) => res.resume().on('end', resolve)));
  } finally {
    net.Socket.prototype.connect = guarded;
    server.closeAllConnections();
    server.close();
  }
  assert.deepEqual(hosts, ['127.0.0.1', '127.0.0.1']);
});
