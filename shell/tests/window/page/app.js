'use strict';
// The page of the shell's window tests. Its first call goes out at once, while the program's
// set-up may still be running; the shell must hold it until set-up has returned.
window.testEarly = window.__shell.invoke('state_check').then(
    (value) => ({value}), (error) => ({error: String(error)}));

window.testEarly.then((early) => {
  document.getElementById('early').textContent =
      'early call: ' + (early.error ? 'failed: ' + early.error : JSON.stringify(early.value));
  return window.__shell.invoke('echo', {value: 'bridge ready'});
}).then((reply) => {
  document.getElementById('status').textContent = reply;
  document.body.dataset.ready = '1';
}, (error) => {
  document.getElementById('status').textContent = 'bridge failed: ' + String(error);
  document.body.dataset.ready = 'failed';
});
