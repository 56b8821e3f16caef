// The shell tests' page: records what reaches it through the bridge, for the tests to read back.
const bridge = globalThis.__LUMIVARA__;
window.received = [];
window.bridgeSeen = typeof bridge?.invoke === 'function' && typeof bridge?.listen === 'function';
window.listening = bridge
  ? bridge.listen('test-event', (record) => window.received.push(record)).then(() => true)
  : Promise.resolve(false);
window.listening.then(async () => {
  const host = await bridge.invoke('host_os');
  document.getElementById('status').textContent = `bridge ready, host ${host}`;
});
