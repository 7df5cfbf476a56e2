// Debian's chromium, driven by playwright-core, on the console as the program serves it: the
// embedded files and the application context's content policy come from console_page_server, and
// the fake bridge is put into every page before the page's own scripts.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

const fakeBridge = readFileSync(new URL('./fake-bridge.js', import.meta.url), 'utf8');

// Every refusal of the policy is kept, so that a test can fail on it.
const violationRecorder = `
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', function (event) {
    window.__violations.push(event.violatedDirective + ' ' + event.blockedURI);
  });
`;

export async function startServer() {
  const program = process.env.VANDRELIX_CONSOLE_SERVER;
  if (!program) throw new Error('VANDRELIX_CONSOLE_SERVER names the console server (CTest sets it)');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(Number.parseInt(text, 10));
    });
    child.on('exit', (code) => reject(new Error(`console server ended with ${code}`)));
  });
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    stop: () => new Promise((resolve) => { child.on('exit', resolve); child.stdin.end(); }),
  };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: process.env.VANDRELIX_CHROMIUM || '/usr/bin/chromium', headless: true });
}

export async function openConsole(browser, url, { width = 680, height = 500, answers = {}, clipboard, colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (/content security policy/i.test(message.text())) problems.push(`policy: ${message.text()}`);
  });
  await page.addInitScript({
    content: `window.__FAKE_BRIDGE_CONFIG__ = ${JSON.stringify({ answers, clipboard })};\n${violationRecorder}\n${fakeBridge}`,
  });
  await page.goto(url);
  await page.waitForFunction(() => document.documentElement.dataset.platform && window.__fakeBridge.calls.some((c) => c.name === 'runtime_instances'));
  return {
    page,
    context,
    calls: () => page.evaluate(() => window.__fakeBridge.calls.map((c) => `${c.kind} ${c.name}`)),
    // Violations seen by the page and policy messages of the browser.
    problems: async () => [...problems, ...(await page.evaluate(() => window.__violations))],
    close: () => context.close(),
  };
}
