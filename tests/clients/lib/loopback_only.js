// Imported first by every test file: no socket of this process may leave the machine. A connection
// to any host that is not a loopback address (or a Unix socket) throws before anything is sent,
// and host names other than "localhost" are never looked up, so an SDK that tried to reach its
// provider, a telemetry endpoint or a metadata server fails its test loudly instead.
import dns from 'node:dns';
import net from 'node:net';

for (const name of ['HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'http_proxy', 'https_proxy', 'all_proxy']) {
  delete process.env[name];
}
process.env.NO_PROXY = '*';
process.env.no_proxy = '*';

export function isLoopbackHost(host) {
  if (host === undefined || host === null || host === '' || host === 'localhost') {
    return true;  // net's own default host is localhost
  }
  const bare = String(host).replace(/^\[|\]$/g, '');
  if (bare === '::1' || bare === '0:0:0:0:0:0:0:1') {
    return true;
  }
  const v4 = bare.replace(/^::ffff:/i, '');
  return net.isIPv4(v4) && v4.startsWith('127.');
}

function connectTarget(args) {
  let first = args[0];
  if (Array.isArray(first)) {
    first = first[0];  // net.connect hands the socket its already normalised arguments
  }
  if (first !== null && typeof first === 'object') {
    return first.path !== undefined ? { path: first.path } : { host: first.host };
  }
  if (typeof first === 'number' || /^\d+$/.test(String(first))) {
    return { host: typeof args[1] === 'string' ? args[1] : undefined };
  }
  return { path: first };  // connect(path)
}

const connect = net.Socket.prototype.connect;
net.Socket.prototype.connect = function guardedConnect(...args) {
  const target = connectTarget(args);
  if (target.path === undefined && !isLoopbackHost(target.host)) {
    throw new Error(`test refused a connection to a non-loopback host: ${target.host}`);
  }
  return connect.apply(this, args);
};

function guardLookup(original) {
  return function guardedLookup(hostname, ...rest) {
    if (!isLoopbackHost(hostname)) {
      throw new Error(`test refused to look up a non-loopback host: ${hostname}`);
    }
    return original.call(this, hostname, ...rest);
  };
}
dns.lookup = guardLookup(dns.lookup);
dns.promises.lookup = guardLookup(dns.promises.lookup);
