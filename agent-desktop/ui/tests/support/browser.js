// Debian's chromium, driven by playwright-core, on the console as the program serves it: the
// embedded files and the application context's content policy come from console_page_server, and
// the fake bridge is put into every page before the page's own scripts.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { after, before } from 'node:test';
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

export async function openConsole(browser, url, { width = 680, height = 500, answers = {}, clipboard, agent, colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (/content security policy/i.test(message.text())) problems.push(`policy: ${message.text()}`);
  });
  await page.addInitScript({
    content: `window.__FAKE_BRIDGE_CONFIG__ = ${JSON.stringify({ answers, clipboard, agent })};\n${violationRecorder}\n${fakeBridge}`,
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

// One server and one browser for a test file; every console opened through the answered function
// is checked at the end for policy violations and page errors.
export function consoleSuite() {
  let server;
  let browser;
  const opened = [];
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    for (const view of opened) {
      assert.deepEqual(await view.problems(), [], 'the page broke its content policy or threw');
    }
    await browser?.close();
    await server?.stop();
  });
  return async function open(options) {
    const view = await openConsole(browser, server.url, options);
    opened.push(view);
    return view;
  };
}
