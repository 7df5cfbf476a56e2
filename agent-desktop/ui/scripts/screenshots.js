// Screenshots of the built console as the program serves it, at the main window's two sizes in
// light and dark, over the fake bridge with one running and one stopped account:
//   node scripts/screenshots.js <console_page_server> <output folder>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openConsole, startServer } from '../tests/support/browser.js';

const [serverProgram, outDir] = process.argv.slice(2);
if (!serverProgram || !outDir) {
  console.error('usage: node scripts/screenshots.js <console_page_server> <output folder>');
  process.exit(2);
}
process.env.VANDRELIX_CONSOLE_SERVER = serverProgram;
mkdirSync(outDir, { recursive: true });

const view = (id, name, phase) => ({
  instance_id: id, display_name: name, phase, desired_running: phase === 'running',
  files_dir: `C:\\Users\\An\\Downloads\\Vandrelix\\${id}`, default_files_dir: '', files_dir_unavailable: false, last_error: null,
});
const answers = {
  runtime_version: { resolve: { base_version: '1.0.0', patch_version: 3, display_version: '1.0.0-p3' } },
  runtime_instances: {
    resolve: {
      runtime_installed: true, runtime_version: '1.0.0', initializing: false, initialization_progress: 100,
      initialization_message: '', initialization_error: null,
      instances: [view('VX-1', 'Tài khoản công việc', 'running'), view('VX-2', 'Tài khoản 2', 'stopped')],
    },
  },
};

const loading = {
  ...answers,
  runtime_instances: { pending: true },
  set_locale: { reject: 'zarn-msg:{"key":"agent.update.busy"}' },
};

const server = await startServer();
const browser = await launchBrowser();
try {
  for (const [width, height] of [[680, 500], [620, 460]]) {
    for (const colorScheme of ['light', 'dark']) {
      const opened = await openConsole(browser, server.url, { width, height, answers, colorScheme });
      const { page } = opened;
      await page.evaluate(() => {
        document.querySelector('#create-backdrop').hidden = false;
        document.querySelector('#create-title').textContent = 'Thêm tài khoản mới';
      });
      await page.click('#create-name', { button: 'right' });
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(outDir, `console-${width}x${height}-${colorScheme}-dialog.png`) });

      // Still loading, with the language menu opened and a refused choice's toast.
      const second = await openConsole(browser, server.url, { width, height, answers: loading, colorScheme });
      await second.page.evaluate(() => { document.querySelector('#language-button').hidden = false; });
      await second.page.click('#language-button');
      await second.page.click('[data-locale="zh-CN"]');
      await second.page.click('#language-button');
      await second.page.waitForTimeout(300);
      await second.page.screenshot({ path: join(outDir, `console-${width}x${height}-${colorScheme}-loading.png`) });
      await second.close();
      const problems = await opened.problems();
      if (problems.length) console.error(problems.join('\n'));
      await opened.close();
    }
  }
} finally {
  await browser.close();
  await server.stop();
}
