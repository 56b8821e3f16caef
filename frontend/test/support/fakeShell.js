// A stand-in for the native shell's bridge: records every call, answers from per-command handlers,
// can hold a reply back until the test releases it, and pushes events to the page's listeners.
//
// Install it before the bridge module is first imported:
//   const shell = fakeShell(); globalThis.__LUMIVARA__ = shell.bridge; await import('../src/…');

export function fakeShell() {
  const calls = [];
  let handlers = new Map();
  const listeners = new Map();

  const bridge = {
    invoke(command, args) {
      calls.push(args === undefined ? [command] : [command, args]);
      const handler = handlers.get(command);
      if (!handler) return Promise.resolve(null);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      listeners.set(event, handler);
      return Promise.resolve(() => listeners.delete(event));
    },
  };

  return {
    bridge,
    calls,
    commands: () => calls.map(([command]) => command),
    reset() {
      calls.length = 0;
      handlers = new Map();
      listeners.clear();
    },
    // `reply` is the answer itself, or a function of the arguments that returns it or throws.
    answer(command, reply) {
      handlers.set(command, typeof reply === 'function' ? reply : () => structuredClone(reply));
    },
    fail(command, text) {
      handlers.set(command, () => {
        throw text;
      });
    },
    // The next calls of `command` wait; each returns a control to settle that one call.
    hold(command) {
      const held = [];
      handlers.set(command, () => new Promise((resolve, reject) => held.push({ resolve, reject })));
      return held;
    },
    listening: (event) => listeners.has(event),
    emit(event, payload) {
      listeners.get(event)?.({ event, id: 1, payload });
    },
  };
}

// Lets every promise that is ready run, including chains of awaits.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
