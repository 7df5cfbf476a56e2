// The board and the update flow in a real browser, served with the program's content policy, over
// the fake bridge acting as a small agent whose instances change phase a moment after each action.
// VANDRELIX_SCREENSHOT_DIR, when set, receives a picture of the start-up panel and of each dialog.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { translate as t } from '../../src/text.js';
import { consoleSuite } from '../support/browser.js';

const shotDir = process.env.VANDRELIX_SCREENSHOT_DIR;
if (shotDir) mkdirSync(shotDir, { recursive: true });
const openConsole = consoleSuite();

const account = (n, name, phase = 'stopped') => ({
  instance_id: `VX-${n}`, display_name: name, phase, desired_running: phase === 'running',
  files_dir: `/home/an/Vandrelix/VX-${n}`, default_files_dir: '/home/an/Vandrelix', files_dir_unavailable: false, last_error: null,
});

const open = (agent, options = {}) => openConsole({ ...options, agent });

// Pictures wait for the opening animations (not the endless pulse of working rows).
async function shot(page, name) {
  if (!shotDir) return;
  await page.waitForFunction(() => document.getAnimations()
    .every((a) => a.effect.getComputedTiming().iterations === Infinity || a.playState !== 'running'));
  await page.screenshot({ path: join(shotDir, `${name}.png`) });
}

const rowSel = (id) => `#instance-rows [data-instance-id="${id}"]`;
const waitTone = (page, id, tone) => page.waitForFunction(([selector, wanted]) =>
  document.querySelector(selector)?.dataset.tone === wanted, [rowSel(id), tone]);
// Waits for the toast to read the text; on a time-out the assertion shows what it read instead.
async function expectToast(page, text) {
  const read = () => page.evaluate(() => (document.querySelector('#toast').hidden ? null : document.querySelector('#toast-message').textContent));
  await page.waitForFunction((wanted) => !document.querySelector('#toast').hidden
    && document.querySelector('#toast-message').textContent === wanted, text, { timeout: 5000 }).catch(() => {});
  assert.equal(await read(), text);
}
const invoked = async (view, name) => (await view.calls()).filter((c) => c === `invoke ${name}`).length;

// Scrolling the board closes the row menu, and the scroll event of bringing a row into view
// comes with the next frame: the row is brought into view, and that frame awaited, first.
async function chooseFromMenu(page, id, action) {
  await page.locator(`${rowSel(id)} .row-more`).scrollIntoViewIfNeeded();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  await page.click(`${rowSel(id)} .row-more`);
  await page.click(`#row-menu [data-action="${action}"]`);
}

test('start-up panel, then add, rename, start, stop, restart and delete accounts', async () => {
  const many = Array.from({ length: 8 }, (_, i) => account(i + 1, `Tài khoản ${i + 1}`, i === 0 ? 'running' : 'stopped'));
  const view = await open({ instances: many, initMs: 1500, delayMs: 300 });
  const { page } = view;
  await page.waitForSelector('#startup-progress:not([hidden])');
  assert.equal(await page.textContent('#startup-message'), t('agent.init.checking'));
  await shot(page, 'startup-panel');
  await page.waitForSelector('#instance-rows:not([hidden])');
  const board = await page.evaluate(() => { const b = document.querySelector('.board'); return [b.scrollHeight, b.clientHeight, window.innerHeight, document.documentElement.scrollHeight]; });
  assert.ok(board[0] > board[1], `the list is taller than the window: ${board}`);

  // Add: the new account's enter button takes the focus and is scrolled into view.
  await page.click('.row-add');
  await page.waitForFunction(() => document.activeElement?.id === 'create-name');
  await shot(page, 'name-dialog-add');
  await page.keyboard.type('Bán hàng');
  await page.keyboard.press('Enter');
  await expectToast(page, t('desktop.toast.created', { name: 'Bán hàng' }));
  await page.waitForFunction(() => document.activeElement?.closest('[data-instance-id]')?.dataset.instanceId === 'VX-9');
  assert.ok(await page.evaluate(() => document.activeElement.classList.contains('row-enter')));
  const box = await page.evaluate(() => {
    const r = document.activeElement.closest('.row').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: window.innerHeight };
  });
  assert.ok(box.top >= 48 && box.bottom <= box.height, `the new row is in view: ${JSON.stringify(box)}`);

  // Rename.
  await chooseFromMenu(page, 'VX-9', 'rename');
  await page.waitForFunction(() => document.activeElement?.id === 'create-name' && document.activeElement.selectionEnd === 8);
  await shot(page, 'name-dialog-rename');
  await page.keyboard.type('Chăm sóc khách hàng');
  await page.click('#confirm-create');
  await expectToast(page, t('desktop.toast.renamed'));
  await page.waitForFunction((selector) =>
    document.querySelector(`${selector} .row-name`)?.textContent === 'Chăm sóc khách hàng', rowSel('VX-9'));

  // Start: working first, running a moment later.
  await chooseFromMenu(page, 'VX-9', 'start');
  await waitTone(page, 'VX-9', 'working');
  assert.equal(await page.isDisabled(`${rowSel('VX-9')} .row-enter`), true);
  await page.waitForFunction(() => document.querySelector('#toast-message').textContent.includes('Chăm sóc'));
  await waitTone(page, 'VX-9', 'ok');

  // Stop and restart through the confirm dialog.
  await chooseFromMenu(page, 'VX-9', 'stop');
  await shot(page, 'confirm-stop');
  await page.click('#confirm-operation');
  await waitTone(page, 'VX-9', 'idle');
  await chooseFromMenu(page, 'VX-1', 'restart');
  assert.equal(await page.textContent('#confirm-title'), t('desktop.confirm.restartTitle', { name: 'Tài khoản 1' }));
  await page.click('#confirm-operation');
  await expectToast(page, t('desktop.toast.restarted', { name: 'Tài khoản 1' }));
  await waitTone(page, 'VX-1', 'ok');

  // Delete by the typed name.
  await chooseFromMenu(page, 'VX-9', 'delete');
  await page.waitForFunction(() => document.activeElement?.id === 'delete-name');
  await page.keyboard.type('chăm sóc khách hàng');
  assert.equal(await page.isDisabled('#confirm-operation'), true);
  await page.fill('#delete-name', ' Chăm sóc khách hàng ');
  await shot(page, 'confirm-delete');
  await page.keyboard.press('Enter');
  await expectToast(page, t('desktop.toast.deleted', { name: 'Chăm sóc khách hàng' }));
  await page.waitForFunction((selector) => !document.querySelector(selector), rowSel('VX-9'));
});

test('row menu by keyboard, double-click opens, selecting the path opens no folder', async () => {
  const view = await open({ instances: [account(1, 'An', 'running'), account(2, 'Bình')] });
  const { page } = view;
  await page.waitForSelector('#instance-rows:not([hidden])');
  await page.focus(`${rowSel('VX-1')} .row-more`);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#row-menu:not([hidden])');
  await shot(page, 'row-menu');
  const focused = () => page.evaluate(() => document.activeElement.dataset.action);
  assert.equal(await focused(), 'rename');
  const seen = [];
  for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp']) {
    await page.keyboard.press(key);
    seen.push(await focused());
  }
  assert.deepEqual(seen, ['folder', 'change-folder', 'restart', 'stop', 'delete', 'rename', 'delete']);
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#row-menu'), true);
  assert.ok(await page.evaluate(() => document.activeElement.classList.contains('row-more')));
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await page.isHidden('#row-menu'), true);
  await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.name === 'open_instance_files_dir'));

  // A double click on the row, away from its buttons and texts, opens the account.
  const before = await invoked(view, 'open_runtime_instance');
  const dot = await page.locator(`${rowSel('VX-2')} .row-dot`).boundingBox();
  await page.mouse.dblclick(dot.x + dot.width / 2, dot.y + dot.height / 2);
  await page.waitForFunction((n) => window.__fakeBridge.calls.filter((c) => c.name === 'open_runtime_instance').length > n, before);
  await waitTone(page, 'VX-2', 'ok');
  // A double click on the name selects it and opens nothing.
  await page.dblclick(`${rowSel('VX-1')} .row-name`);

  // Dragging across the path text selects it; the click that ends the drag opens no folder.
  const folders = await invoked(view, 'open_instance_files_dir');
  const text = await page.locator(`${rowSel('VX-1')} .row-path-text`).boundingBox();
  await page.mouse.move(text.x + 2, text.y + text.height / 2);
  await page.mouse.down();
  await page.mouse.move(text.x + text.width - 2, text.y + text.height / 2, { steps: 5 });
  await page.mouse.up();
  assert.ok((await page.evaluate(() => getSelection().toString())).length > 3, 'the path text is selected');
  // The click that ends the drag has run by now: its handler calls the bridge at once or never.
  assert.equal(await invoked(view, 'open_instance_files_dir'), folders);
  assert.equal(await invoked(view, 'open_runtime_instance'), before + 1);
  // A plain click opens it.
  await page.evaluate(() => getSelection().removeAllRanges());
  await page.click(`${rowSel('VX-1')} .row-path`);
  await page.waitForFunction((n) => window.__fakeBridge.calls.filter((c) => c.name === 'open_instance_files_dir').length > n, folders);
});

test('a patch update: progress to 100 % and the toast', async () => {
  const offer = { kind: 'patch', display_version: '1.0.1', release_notes: 'Sửa lỗi đăng nhập\nNhanh hơn', force_update: false,
    notice: '', installable: false, download_size: null, manual_download: true };
  const view = await open({ instances: [account(1, 'An', 'running'), account(2, 'Bình')], offer, delayMs: 400 });
  const { page } = view;
  // The silent check after start-up presents the offer.
  await page.waitForSelector('#update-backdrop:not([hidden])');
  assert.equal(await page.textContent('#update-title'), t('desktop.update.newVersion', { version: '1.0.1' }));
  await shot(page, 'update-patch');
  await page.click('#update-apply');
  await page.waitForFunction(() => /^[1-9]\d*% · /.test(document.querySelector('#update-percent').textContent));
  assert.ok(await page.evaluate(() => document.querySelectorAll('#instance-rows .row.is-working').length === 2));
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#update-backdrop'), false);
  await shot(page, 'update-patch-progress');
  await expectToast(page, t('desktop.update.done', { version: '1.0.1' }));
  assert.equal(await page.textContent('#update-percent'), '100% · 48.0 MB / 48.0 MB');
  assert.equal(await page.isHidden('#update-backdrop'), true);
  assert.equal(await page.textContent('#version-label'), '1.0.1');
  await page.waitForFunction(() => document.querySelectorAll('#instance-rows .row.is-working').length === 0);
});

test('a full update: download, then install', async () => {
  const offer = { kind: 'full', display_version: '2.0.0', release_notes: 'Giao diện mới', force_update: false,
    notice: '', installable: true, download_size: 48 * 1024 * 1024, manual_download: true };
  const view = await open({ instances: [account(1, 'An', 'running')], offer, delayMs: 400 });
  const { page } = view;
  await page.waitForSelector('#update-backdrop:not([hidden])');
  assert.equal(await page.textContent('#update-detail'), t('desktop.update.fullInstallDetailSized', { size: '48 MB' }));
  await shot(page, 'update-full');
  await page.click('#update-apply');
  await page.waitForFunction((text) => document.querySelector('#update-status').textContent === text, t('desktop.update.fullReadyWindows'));
  assert.equal(await page.textContent('#update-apply'), t('desktop.update.install'));
  await shot(page, 'update-full-ready');
  await page.click('#update-later');
  await page.click('#version-button');
  await page.waitForSelector('#update-backdrop:not([hidden])');
  await page.waitForFunction((text) => document.querySelector('#update-apply').textContent === text, t('desktop.update.install'));
  await page.click('#update-apply');
  await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.name === 'install_full_update'));
  assert.equal(await invoked(view, 'download_full_update_package'), 1);
});
