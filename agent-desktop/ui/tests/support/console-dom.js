// Loads the built console (its page and its one script) into jsdom with the fake bridge and a
// hand-driven clock, so start-up and timers run exactly when a test says.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { JSDOM } from 'jsdom';

export const consoleDir = process.env.VANDRELIX_CONSOLE_DIR;
if (!consoleDir) throw new Error('VANDRELIX_CONSOLE_DIR names the built console (the build sets it for CTest)');

const page = readFileSync(join(consoleDir, 'index.html'), 'utf8').replace(/<script [^>]*><\/script>/, '');
const bundle = readFileSync(join(consoleDir, 'app.js'), 'utf8');
const fakeBridge = readFileSync(new URL('./fake-bridge.js', import.meta.url), 'utf8');

// Timers that fire only through `advance`, in due order.
function installClock(window) {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  window.setTimeout = (fn, delay = 0, ...args) => {
    const id = nextId++;
    timers.set(id, { at: now + Math.max(0, Number(delay) || 0), fn, args });
    return id;
  };
  window.clearTimeout = (id) => {
    timers.delete(id);
  };
  return {
    pending: () => [...timers.values()].map((timer) => timer.at - now).sort((a, b) => a - b),
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, timer] = due;
        timers.delete(id);
        now = timer.at;
        timer.fn(...timer.args);
        await settle();
      }
      now = end;
    },
  };
}

// Lets every promise chain that is ready run to its end.
export async function settle() {
  for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

export async function loadConsole({ answers = {}, userAgent, maximized = false } = {}) {
  const dom = new JSDOM(page, { runScripts: 'outside-only', pretendToBeVisual: true });
  const { window } = dom;
  if (userAgent) Object.defineProperty(window.navigator, 'userAgent', { value: userAgent });
  const clock = installClock(window);
  window.__FAKE_BRIDGE_CONFIG__ = { answers, maximized };
  window.eval(fakeBridge);
  window.eval(bundle);
  await settle();
  const bridge = window.__fakeBridge;
  return {
    dom,
    window,
    document: window.document,
    bridge,
    clock,
    $: (selector) => window.document.querySelector(selector),
    calls: (kind) => [...bridge.calls].filter((c) => !kind || c.kind === kind).map((c) => `${c.kind} ${c.name}`),
    // Arguments as plain values of this realm.
    argsOf: (name) => JSON.parse(JSON.stringify(bridge.calls.find((c) => c.name === name)?.args ?? null)),
    close: () => window.close(),
  };
}
