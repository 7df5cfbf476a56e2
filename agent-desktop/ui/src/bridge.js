// The one road to the program: the page bridge the shell puts into the top frame. Every call
// answers a promise; a missing bridge or a call that throws becomes a rejection with a text, as
// the bridge itself rejects.

function bridge() {
  return typeof window === 'undefined' ? undefined : window.__VANDRELIX__;
}

function call(reach) {
  try {
    const target = bridge();
    if (!target) return Promise.reject('the page bridge is missing');
    return Promise.resolve(reach(target));
  } catch (error) {
    return Promise.reject(error);
  }
}

export function invoke(command, args = {}) {
  return call((b) => b.invoke(command, args));
}

export function listen(event, handler) {
  return call((b) => b.listen(event, handler));
}

export const appWindow = {
  minimize: () => call((b) => b.window.minimize()),
  toggleMaximize: () => call((b) => b.window.toggleMaximize()),
  close: () => call((b) => b.window.close()),
  startDragging: () => call((b) => b.window.startDragging()),
  isMaximized: () => call((b) => b.window.isMaximized()),
  onResized: (handler) => call((b) => b.window.onResized(handler)),
};

export function readShellClipboard() {
  return call((b) => b.clipboard.readText());
}
