// Instance board benchmark: one full render of the board in chromium for 10, 100 and 819 accounts
// (819: every port of the agent's range), as a share of the 600 ms poll interval of the start-up,
// the shortest time the board has before the next snapshot arrives. A render is timed from the
// snapshot's answer to the end of the script's work, and again to the end of the layout it causes
// (style and layout of the whole list, which the browser would otherwise do before the next frame).
// The poll timer is caught before the page starts, so each tick is run by hand and its
// `runtime_instances` call is held by the fake bridge until the snapshot is handed over.
//
//   node bench/board_render_bench.mjs [build folder, default build/ci] [renders per size, default 31]
import { join, resolve } from 'node:path';
import { launchBrowser, openConsole, startServer } from '../agent-desktop/ui/tests/support/browser.js';

const build = resolve(process.argv[2] ?? 'build/ci');
const renders = Number(process.argv[3] ?? 31);
const POLL_MS = 600;
process.env.VANDRELIX_CONSOLE_SERVER = join(build, 'agent-desktop', 'console_page_server');

const PHASES = ['running', 'stopped', 'starting', 'error', 'stopped'];
function snapshotOf(count) {
  const instances = Array.from({ length: count }, (_, i) => ({
    instance_id: `VX-${i + 1}`, display_name: `Tài khoản ${i + 1}`, phase: PHASES[i % PHASES.length],
    desired_running: i % 5 === 0, files_dir: `C:\\Users\\An\\Downloads\\Vandrelix\\VX-${i + 1}`,
    default_files_dir: 'C:\\Users\\An\\Downloads\\Vandrelix', files_dir_unavailable: i % 7 === 0,
    last_error: i % 5 === 3 ? 'zarn-msg:{"key":"agent.startup.lowMemory"}' : null,
  }));
  return {
    runtime_installed: true, runtime_version: '1.0.0', instances, initializing: false, initialization_progress: 100,
    initialization_message: '', initialization_error: null,
  };
}

// Poll timers (600 and 4000 ms) are kept for the bench to run; every other timer runs as usual.
const catchPoll = `
  (function () {
    var plain = window.setTimeout;
    window.setTimeout = function (fn, delay) {
      if (delay === 600 || delay === 4000) { window.__pollTick = fn; return 0; }
      return plain.apply(window, arguments);
    };
  })();`;

// One tick: its refresh is held, then answered. The list's mutation observer runs in the
// microtask right after the render's own, before any frame could be drawn: the end of the script's
// work; reading a layout value there adds the layout the render caused.
const renderOnce = (snapshot) => new Promise((done) => {
  const bridge = window.__fakeBridge;
  const list = document.querySelector('#instance-rows');
  window.__pollTick();
  const observer = new MutationObserver(() => {
    const scripted = performance.now();
    observer.disconnect();
    void document.body.offsetHeight;
    done({ script: scripted - start, layout: performance.now() - start, rows: list.querySelectorAll('.row').length });
  });
  observer.observe(list, { childList: true });
  const start = performance.now();
  bridge.release('runtime_instances', snapshot);
});

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const server = await startServer();
const browser = await launchBrowser();
try {
  const view = await openConsole(browser, server.url, {
    answers: { runtime_instances: { hold: true }, check_runtime_update_status: { pending: true } },
  });
  const { page } = view;
  await page.addInitScript({ content: catchPoll });
  await page.reload();
  await page.waitForFunction(() => window.__fakeBridge.held.length === 1);
  await page.evaluate(() => window.__fakeBridge.release('runtime_instances', null));
  await page.waitForFunction(() => typeof window.__pollTick === 'function');

  for (const count of [10, 100, 819]) {
    const snapshot = snapshotOf(count);
    const times = [];
    for (let i = 0; i < renders + 5; i += 1) {
      const time = await page.evaluate(renderOnce, snapshot);
      if (time.rows !== count + 1) throw new Error(`rendered ${time.rows} rows for ${count} accounts`);
      if (i >= 5) times.push(time);
    }
    const script = median(times.map((t) => t.script));
    const layout = median(times.map((t) => t.layout));
    console.log(`${String(count).padStart(3)} accounts: render ${script.toFixed(2)} ms = ${(script / POLL_MS).toFixed(4)} of the poll interval;`
      + ` with layout ${layout.toFixed(2)} ms = ${(layout / POLL_MS).toFixed(4)} (median of ${renders})`);
  }
  await view.close();
} finally {
  await browser.close();
  await server.stop();
}
