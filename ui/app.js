'use strict';
// A first page: the proxy's status and a count of the exchanges seen.
const seen = new Set();

function showStatus(status) {
  document.getElementById('status').textContent = status.running
      ? 'listening on ' + status.address
      : 'stopped' + (status.error ? ': ' + status.error : '');
}

function showCount() {
  document.getElementById('count').textContent = seen.size + ' exchanges';
}

window.__shell.listen('proxy-events', (event) => {
  for (const e of event.payload) {
    if (e.type === 'started') seen.add(e.summary.id);
    if (e.type === 'cleared') seen.clear();
  }
  showCount();
});
window.__shell.invoke('get_status').then(showStatus);
window.__shell.invoke('list_exchanges').then((list) => {
  for (const s of list) seen.add(s.id);
  showCount();
});
