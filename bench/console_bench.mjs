// Web console benchmark: the bytes the program embeds for the console, and the time until its
// title bar is first painted in chromium, as a ratio to a blank page with the same bridge and the
// same content policy, measured in one run (medians of alternating loads). Both pages are
// answered from memory by the browser's request routing, as the program answers its scheme, so
// no server's own speed is measured.
//
//   node bench/console_bench.mjs [build folder, default build/ci] [loads, default 25]
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { launchBrowser, openConsole, startServer } from '../agent-desktop/ui/tests/support/browser.js';

const build = resolve(process.argv[2] ?? 'build/ci');
const loads = Number(process.argv[3] ?? 25);
const consoleDir = join(build, 'agent-desktop', 'console');
process.env.VANDRELIX_CONSOLE_SERVER = join(build, 'agent-desktop', 'console_page_server');

const sizes = Object.fromEntries(readdirSync(consoleDir).map((name) => [name, statSync(join(consoleDir, name)).size]));
const total = Object.values(sizes).reduce((a, b) => a + b, 0);
console.log(`script app.js: ${sizes['app.js']} bytes`);
console.log(`style sheet style.css: ${sizes['style.css']} bytes`);
console.log(`all embedded files (${Object.keys(sizes).join(', ')}): ${total} bytes`);

// The time of the first frame painted after the title's text is in the page.
const titleProbe = (selector) => `
  (function () {
    function look() {
      var title = document.querySelector(${JSON.stringify(selector)});
      if (title && title.textContent) {
        requestAnimationFrame(function () { window.__titleShownAt = performance.now(); });
        return;
      }
      requestAnimationFrame(look);
    }
    requestAnimationFrame(look);
  })();`;

const blankPage = '<!doctype html><html lang="vi"><head><meta charset="utf-8"><title>Vandrelix</title></head>' +
  '<body><h1 class="brand-name">Vandrelix · Trung tâm điều khiển</h1></body></html>';

const server = await startServer();
const browser = await launchBrowser();
const policy = (await (await fetch(server.url)).headers.get('content-security-policy')) ?? '';
const origin = new URL(server.url).origin;
const consoleUrl = `${origin}/bench/index.html`;
const blankUrl = `${origin}/bench/blank.html`;
const types = { html: 'text/html; charset=utf-8', js: 'text/javascript; charset=utf-8', css: 'text/css; charset=utf-8', svg: 'image/svg+xml' };
const files = Object.fromEntries(Object.keys(sizes).map((name) => [name, readFileSync(join(consoleDir, name))]));
files['blank.html'] = Buffer.from(blankPage);

async function timeLoad(url) {
  const view = await openConsole(browser, server.url, {});
  await view.page.route(`${origin}/bench/**`, (route) => {
    const name = new URL(route.request().url()).pathname.slice('/bench/'.length);
    const body = files[name];
    if (!body) return route.fulfill({ status: 404, headers: { 'Content-Security-Policy': policy }, body: '' });
    return route.fulfill({ status: 200, contentType: types[name.split('.').pop()], headers: { 'Content-Security-Policy': policy }, body });
  });
  await view.page.addInitScript({ content: titleProbe('.brand-name') });
  await view.page.goto(url);
  await view.page.waitForFunction(() => window.__titleShownAt !== undefined);
  const shownAt = await view.page.evaluate(() => window.__titleShownAt);
  await view.close();
  return shownAt;
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const consoleTimes = [];
const blankTimes = [];
try {
  await timeLoad(consoleUrl);
  await timeLoad(blankUrl);
  for (let i = 0; i < loads; i += 1) {
    consoleTimes.push(await timeLoad(consoleUrl));
    blankTimes.push(await timeLoad(blankUrl));
  }
} finally {
  await browser.close();
  await server.stop();
}
const consoleMs = median(consoleTimes);
const blankMs = median(blankTimes);
console.log(`first rendered title, console: ${consoleMs.toFixed(1)} ms (median of ${loads})`);
console.log(`first rendered title, blank page with the same bridge: ${blankMs.toFixed(1)} ms (median of ${loads})`);
console.log(`ratio console / blank: ${(consoleMs / blankMs).toFixed(2)}`);
