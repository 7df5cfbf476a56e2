// The update flow in jsdom over the fake bridge: the check, the dialog per offer, the patch and
// full roads, the browser-download section and the progress events.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { catalogues } from '../src/catalogue.js';
import { translate as t } from '../src/text.js';
import { loadConsole, settle } from './support/console-dom.js';
import { agentError, boardView, currentOffer, snapshot, view } from './support/board-fixtures.js';

const MIB = 1024 * 1024;
const offer = (kind, extra = {}) => ({ ...currentOffer, kind, display_version: kind === 'notice' ? '' : '1.0.1', ...extra });
const patchOffer = offer('patch', { release_notes: 'Sửa lỗi\nNhanh hơn', manual_download: true });
const fullOffer = offer('full', { display_version: '2.0.0', installable: true, download_size: 80 * MIB, manual_download: true });
const two = () => snapshot([view('VX-1', 'An', 'running'), view('VX-2', 'Bình')]);

async function consoleWith(check, answers = {}) {
  return loadConsole({ answers: { runtime_instances: { resolve: two() }, check_runtime_update_status: check, ...answers } });
}

const count = (page, name) => page.calls('invoke').filter((c) => c === `invoke ${name}`).length;
const toast = (page) => (page.$('#toast').hidden ? null : [page.$('#toast').className, page.$('#toast-message').textContent]);
const text = (page, selector) => (page.$(selector).hidden ? null : page.$(selector).textContent);
const escape = (page) => page.document.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
const progress = (page, payload) => page.bridge.emit('runtime-update-progress', payload);

function dialog(page) {
  if (page.$('#update-backdrop').hidden) return null;
  return {
    title: text(page, '#update-title'),
    detail: text(page, '#update-detail'),
    notes: text(page, '#update-notes'),
    status: text(page, '#update-status'),
    meter: text(page, '#update-meter') === null ? null : page.$('#update-percent').textContent,
    later: page.$('#update-later').hidden ? null : (page.$('#update-later').disabled ? 'off' : 'on'),
    apply: page.$('#update-apply').hidden ? null : `${page.$('#update-apply').textContent}${page.$('#update-apply').disabled ? ' (off)' : ''}`,
    manual: text(page, '#update-manual') === null ? null
      : { text: page.$('#update-manual-text').textContent, pick: !page.$('#update-manual-pick').hidden },
  };
}

test('the dialog for each offer', async () => {
  const sized = (bytes) => t('desktop.update.fullInstallDetailSized', { size: bytes });
  const version = t('desktop.update.newVersion', { version: '1.0.1' });
  const closed = { status: null, meter: null, manual: null };
  const cases = [
    ['notice', offer('notice', { release_notes: 'Bảo trì tối nay' }),
      { title: t('desktop.update.noticeTitle'), detail: null, notes: 'Bảo trì tối nay', later: null, apply: t('desktop.update.gotIt') }, false],
    ['patch', patchOffer,
      { title: version, detail: t('desktop.update.patchDetail'), notes: 'Sửa lỗi\nNhanh hơn', later: 'on', apply: t('desktop.update.apply') }, true],
    ['full, sized', offer('full', { installable: true, download_size: 1536 * MIB }),
      { title: version, detail: sized('1.5 GB'), notes: null, later: 'on', apply: t('desktop.update.download') }, true],
    ['full, tiny', offer('full', { installable: true, download_size: 300 * 1024 }), { detail: sized('1 MB') }, true],
    ['full, half a MiB up', offer('full', { installable: true, download_size: 2.5 * MIB }), { detail: sized('3 MB') }, true],
    ['full, size 0', offer('full', { installable: true, download_size: 0 }), { detail: t('desktop.update.fullInstallDetail') }, true],
    ['full, no size', offer('full', { installable: true, download_size: null }), { detail: t('desktop.update.fullInstallDetail') }, true],
    ['full, not installable', offer('full', { installable: false, download_size: 5 * MIB }),
      { detail: t('desktop.update.fullDetail'), later: null, apply: t('desktop.update.gotIt') }, true],
    ['current with a notice', offer('current', { display_version: '1.0.0', notice: 'Máy chủ bảo trì' }),
      { title: t('desktop.update.latest'), detail: 'Máy chủ bảo trì', later: null, apply: t('desktop.update.gotIt') }, false],
    ['current', offer('current', { display_version: '1.0.0' }),
      { title: t('desktop.update.latest'), detail: t('desktop.update.latestDetail'), notes: null, later: null, apply: t('desktop.update.gotIt') }, false],
  ];
  for (const [name, answer, expected, marked] of cases) {
    const page = await consoleWith({ reject: 'offline' });
    page.bridge.answers.check_runtime_update_status = { resolve: answer };
    page.$('#version-button').click();
    await settle();
    const shown = dialog(page);
    assert.deepEqual(Object.fromEntries(Object.keys({ ...expected, ...closed }).map((k) => [k, shown[k]])), { ...expected, ...closed }, name);
    const button = page.$('#version-button');
    assert.equal(button.classList.contains('has-update'), marked, name);
    assert.equal(button.title, marked ? t('desktop.version.available', { version: answer.display_version }) : t('desktop.version.check'), name);
    assert.equal(button.disabled, false, name);
    page.close();
  }
});

test('the silent check: a dialog only for an offer, a notice as a toast, never an error', async () => {
  const cases = [
    ['current without notice', { resolve: currentOffer }, null, null],
    ['current with notice', { resolve: { ...currentOffer, notice: 'Máy chủ bảo trì {name}' } }, null, ['toast success', 'Máy chủ bảo trì {name}']],
    ['notice without notes', { resolve: offer('notice') }, null, null],
    ['notice with notes', { resolve: offer('notice', { release_notes: 'Ghi chú' }) }, t('desktop.update.noticeTitle'), null],
    ['patch', { resolve: patchOffer }, t('desktop.update.newVersion', { version: '1.0.1' }), null],
    ['failure', { reject: agentError('agent.update.checkFailed') }, null, null],
  ];
  for (const [name, check, title, toastShown] of cases) {
    const page = await consoleWith(check);
    assert.equal(count(page, 'check_runtime_update_status'), 1, name);
    assert.equal(dialog(page)?.title ?? null, title, name);
    assert.deepEqual(toast(page), toastShown, name);
    page.close();
  }
  const page = await consoleWith({ resolve: { ...currentOffer, current_version: '1.0.0-p2' } });
  assert.equal(page.$('#version-label').textContent, '1.0.0-p2', 'the check\'s version wins over the first label');
  page.$('#version-button').click();
  await settle();
  assert.equal(dialog(page).title, t('desktop.update.latest'), 'a manual check shows "current" too');
  page.bridge.answers.check_runtime_update_status = { reject: agentError('agent.update.checkFailed') };
  page.$('#update-backdrop .dialog-close').click();
  page.$('#version-button').click();
  await settle();
  assert.deepEqual(toast(page), ['toast error', t('agent.update.checkFailed')]);
  page.close();
});

test('a closed offer stays closed for the silent check, a new version does not', async () => {
  for (const [name, first, later, shown] of [
    ['patch', patchOffer, patchOffer, false],
    ['full', fullOffer, fullOffer, false],
    ['notice', offer('notice', { release_notes: 'A' }), offer('notice', { release_notes: 'A' }), false],
    ['newer patch', patchOffer, { ...patchOffer, display_version: '1.0.2' }, true],
    ['other notes', offer('notice', { release_notes: 'A' }), offer('notice', { release_notes: 'B' }), true],
  ]) {
    // The user checks by hand before the agent is ready, closes, and the silent check comes after.
    const page = await loadConsole({ answers: {
      runtime_instances: { resolve: snapshot([], { initializing: true }) }, check_runtime_update_status: { resolve: first } } });
    page.$('#version-button').click();
    await settle();
    escape(page);
    assert.equal(dialog(page), null, name);
    page.bridge.answers.check_runtime_update_status = { resolve: later };
    page.bridge.answers.runtime_instances = { resolve: two() };
    await page.clock.advance(600);
    assert.equal(count(page, 'check_runtime_update_status'), 2, name);
    assert.equal(dialog(page) !== null, shown, name);
    assert.equal(page.$('#version-button').classList.contains('has-update'), later.kind !== 'notice', `${name}: the mark stays`);
    page.close();
  }
});

test('progress: rounding, clamping, byte counts and texts, with or without the dialog', async () => {
  const page = await consoleWith({ resolve: currentOffer });
  const percent = () => [page.$('#update-percent').textContent, page.$('#update-bar').value, page.$('#update-bar').textContent];
  const steps = [
    [{ percent: 150 }, '100%', 100],
    [{ percent: 49.5 }, '50%', 50],
    [{ percent: -3 }, '0%', 0],
    [{ percent: '50' }, '50%', 50],
    [{ percent: 10, received: MIB - 1, total: 1024 * MIB }, '10% · 1024 KB / 1.00 GB', 10],
    [{ percent: 40 }, '40% · 1024 KB / 1.00 GB', 40],
    [{ percent: 60, received: MIB, total: 3 * MIB / 2 }, '60% · 1.0 MB / 1.5 MB', 60],
    [{ percent: 100 }, '100% · 1.5 MB / 1.5 MB', 100],
    [{ percent: 0 }, '0%', 0],
    [{ percent: 30, received: 512, total: 0 }, '30%', 30],
    [{ percent: 100 }, '100%', 100],
  ];
  for (const [payload, shown, value] of steps) {
    progress(page, { message: null, received: null, total: null, ...payload });
    assert.deepEqual(percent(), [shown, value, `${value}%`], JSON.stringify(payload));
  }
  assert.equal(page.$('#update-meter').hidden, false);
  progress(page, { message: agentError('agent.update.progress.downloading'), percent: null });
  assert.equal(text(page, '#update-status'), t('agent.update.progress.downloading'));
  assert.equal(percent()[0], '100%', 'no percent: the meter stays');
  progress(page, { message: '', percent: 'abc' });
  assert.equal(percent()[0], '100%');
  page.close();
});

test('patch: every instance busy and polling paused, then the new version and a toast', async () => {
  const page = await consoleWith({ resolve: patchOffer }, { apply_runtime_update: { hold: true } });
  page.$('#update-apply').click();
  await settle();
  assert.deepEqual(dialog(page), { title: t('desktop.update.newVersion', { version: '1.0.1' }), detail: t('desktop.update.patchDetail'),
    notes: 'Sửa lỗi\nNhanh hơn', status: t('desktop.update.preparing'), meter: '0%', later: 'off',
    apply: `${t('desktop.update.apply')} (off)`, manual: null });
  assert.equal(page.$('#version-button').disabled, true);
  assert.deepEqual(boardView(page).rows.map((r) => [r.working, r.state]), [[true, t('desktop.phase.processing')], [true, t('desktop.phase.processing')]]);
  const polls = count(page, 'runtime_instances');
  await page.clock.advance(8000);
  assert.equal(count(page, 'runtime_instances'), polls, 'polling pauses');
  escape(page);
  page.$('#update-backdrop .dialog-close').click();
  page.$('#update-backdrop').dispatchEvent(new page.window.MouseEvent('mousedown', { bubbles: true }));
  page.$('#version-button').click();
  assert.notEqual(dialog(page), null, 'no closing while updating');
  assert.equal(count(page, 'check_runtime_update_status'), 1);
  progress(page, { message: agentError('agent.update.progress.restarting'), percent: 90, received: null, total: null });
  assert.equal(dialog(page).status, t('agent.update.progress.restarting'));

  page.bridge.release('apply_runtime_update', { base_version: '1.0.0', patch_version: 1, display_version: '1.0.1' });
  await settle();
  assert.equal(dialog(page), null);
  assert.equal(page.$('#version-label').textContent, '1.0.1');
  assert.equal(page.$('#version-button').classList.contains('has-update'), false);
  assert.equal(page.$('#version-button').title, t('desktop.version.check'));
  assert.deepEqual(toast(page), ['toast success', t('desktop.update.done', { version: '1.0.1' })]);
  assert.equal(count(page, 'runtime_instances'), polls + 1);
  assert.deepEqual(boardView(page).rows.map((r) => r.working), [false, false]);
  await page.clock.advance(4000);
  assert.equal(count(page, 'runtime_instances'), polls + 2, 'polling goes on');
  page.close();
});

test('patch failure: the error, retry, the browser-download section unless the error forbids it', async () => {
  const cases = [
    ['bad package', agentError('agent.update.invalidPackage'), true],
    ['busy', agentError('agent.update.busy'), false],
    ['restart by hand', agentError('agent.update.restartManually'), false],
    ['a longer key', agentError('agent.update.busyElsewhere'), true],
    ['the key as plain words', 'agent.update.busy', true],
    ['no text', null, true],
  ];
  for (const [name, error, manual] of cases) {
    const page = await consoleWith({ resolve: patchOffer }, { apply_runtime_update: { reject: error } });
    const polls = count(page, 'runtime_instances');
    page.$('#update-apply').click();
    await settle();
    const shown = dialog(page);
    assert.equal(shown.apply, t('desktop.update.retry'), name);
    assert.equal(shown.later, 'on', name);
    assert.deepEqual(shown.manual, manual ? { text: t('desktop.update.manualPatchHint'), pick: true } : null, name);
    assert.equal(page.$('#version-button').disabled, false, name);
    assert.equal(count(page, 'runtime_instances'), polls + 1, `${name}: refresh`);
    assert.deepEqual(boardView(page).rows.map((r) => r.working), [false, false], name);
    page.close();
  }
  const page = await consoleWith({ resolve: patchOffer }, { apply_runtime_update: { reject: agentError('agent.update.diskFull') } });
  page.$('#update-apply').click();
  await settle();
  assert.equal(dialog(page).status, t('agent.update.diskFull'));
  page.close();
});

test('the browser-download section: open the link, pick a file, a cancelled pick says nothing', async () => {
  const page = await consoleWith({ resolve: patchOffer }, {
    apply_runtime_update: { reject: agentError('agent.update.invalidPackage') },
    open_update_download_link: { reject: agentError('agent.link.browserFailed') },
    install_runtime_patch_from_file: { hold: true },
  });
  page.$('#update-apply').click();
  await settle();
  page.$('#update-manual-open').click();
  await settle();
  assert.deepEqual(page.argsOf('open_update_download_link'), { kind: 'patch' });
  assert.deepEqual(toast(page), ['toast error', t('agent.link.browserFailed')]);
  page.$('#toast .toast-close').click();

  const before = dialog(page);
  page.$('#update-manual-pick').click();
  page.$('#update-manual-pick').click();
  assert.equal(count(page, 'install_runtime_patch_from_file'), 1);
  assert.equal(page.$('#update-manual-pick').disabled, true);
  assert.equal(boardView(page).rows.every((r) => r.working), true);
  const polls = count(page, 'runtime_instances');
  page.bridge.release('install_runtime_patch_from_file', null);
  await settle();
  assert.deepEqual(dialog(page), { ...before, meter: null });
  assert.equal(toast(page), null);
  assert.equal(count(page, 'runtime_instances'), polls + 1);
  assert.equal(boardView(page).rows.every((r) => !r.working), true);

  page.bridge.answers.install_runtime_patch_from_file = { resolve: { base_version: '1.0.0', patch_version: 1, display_version: '1.0.1' } };
  page.$('#update-manual-pick').click();
  await settle();
  assert.equal(dialog(page), null);
  assert.deepEqual(toast(page), ['toast success', t('desktop.update.done', { version: '1.0.1' })]);
  assert.equal(page.$('#version-label').textContent, '1.0.1');
  page.close();
});

async function downloaded(answers) {
  const page = await consoleWith({ resolve: fullOffer }, { download_full_update_package: { hold: true }, ...answers });
  page.$('#update-apply').click();
  await settle();
  return page;
}

const readyDialog = () => ({ status: t('desktop.update.fullReadyWindows'), meter: null, apply: t('desktop.update.install'), later: 'on' });
const some = (shown, expected) => Object.fromEntries(Object.keys(expected).map((k) => [k, shown[k]]));

test('full: download with progress, then install; instances are not marked', async () => {
  const page = await downloaded({ install_full_update: { pending: true } });
  assert.deepEqual(some(dialog(page), { status: 1, meter: 1, apply: 1, later: 1 }),
    { status: t('desktop.update.preparing'), meter: '0%', apply: `${t('desktop.update.download')} (off)`, later: 'off' });
  assert.deepEqual(boardView(page).rows.map((r) => r.working), [false, false]);
  progress(page, { message: agentError('agent.update.progress.downloading'), percent: 50, received: 40 * MIB, total: 80 * MIB });
  assert.equal(dialog(page).meter, '50% · 40.0 MB / 80.0 MB');
  page.bridge.release('download_full_update_package', '2.0.0');
  await settle();
  assert.deepEqual(some(dialog(page), readyDialog()), readyDialog());
  assert.equal(page.$('#version-button').disabled, false);

  page.$('#update-apply').click();
  await settle();
  assert.equal(count(page, 'install_full_update'), 1);
  assert.equal(count(page, 'download_full_update_package'), 1);
  escape(page);
  assert.notEqual(dialog(page), null, 'the installer takes over; the dialog stays');
  page.close();
});

test('full: the offer a download was made for is ready even when the answer names a newer version', async () => {
  const page = await downloaded({ install_full_update: { reject: agentError('agent.update.fullOpenFailed') } });
  page.bridge.release('download_full_update_package', '2.0.1');
  await settle();
  page.$('#update-apply').click();
  await settle();
  assert.equal(count(page, 'download_full_update_package'), 1, 'installs, does not download again');
  assert.equal(count(page, 'install_full_update'), 1);
  // A failed open keeps the installer: the install button stays and the board is refreshed.
  assert.deepEqual(some(dialog(page), { status: 1, apply: 1, later: 1, manual: 1 }),
    { status: t('agent.update.fullOpenFailed'), apply: t('desktop.update.install'), later: 'on', manual: null });
  const polls = count(page, 'runtime_instances');
  page.$('#update-later').click();
  page.$('#version-button').click();
  await settle();
  assert.deepEqual(some(dialog(page), readyDialog()), readyDialog(), 'reopened in the downloaded state');
  assert.ok(count(page, 'runtime_instances') >= polls);
  page.$('#update-apply').click();
  await settle();
  assert.equal(count(page, 'install_full_update'), 2);
  page.close();
});

test('full: an installer that is gone or bad is downloaded again', async () => {
  for (const key of ['agent.update.invalidPackage', 'agent.update.fullNotDownloaded']) {
    const page = await downloaded({ install_full_update: { reject: agentError(key) } });
    page.bridge.release('download_full_update_package', '2.0.0');
    await settle();
    page.$('#update-apply').click();
    await settle();
    assert.deepEqual(some(dialog(page), { status: 1, apply: 1, manual: 1 }),
      { status: t(key), apply: t('desktop.update.retry'), manual: { text: t('desktop.update.manualFullWindows'), pick: false } }, key);
    page.$('#update-apply').click();
    await settle();
    assert.equal(count(page, 'download_full_update_package'), 2, key);
    assert.equal(count(page, 'install_full_update'), 1, key);
    page.bridge.release('download_full_update_package', '2.0.0');
    await settle();
    // Nor does a reopened dialog claim the old installer.
    page.close();
  }
  const page = await downloaded({ install_full_update: { reject: agentError('agent.update.fullNotDownloaded') } });
  page.bridge.release('download_full_update_package', '2.0.0');
  await settle();
  page.$('#update-apply').click();
  await settle();
  page.$('#update-later').click();
  page.$('#version-button').click();
  await settle();
  assert.equal(dialog(page).apply, t('desktop.update.download'));
  page.close();
});

test('full: a failed download offers the retry and, on macOS, the macOS texts', async () => {
  const page = await loadConsole({ answers: {
    desktop_platform: { resolve: 'macos' }, runtime_instances: { resolve: two() }, check_runtime_update_status: { resolve: fullOffer },
    download_full_update_package: { reject: agentError('agent.update.downloadIncomplete') } } });
  const polls = count(page, 'runtime_instances');
  page.$('#update-apply').click();
  await settle();
  assert.deepEqual(some(dialog(page), { status: 1, apply: 1, later: 1, manual: 1 }), {
    status: t('agent.update.downloadIncomplete'), apply: t('desktop.update.retry'), later: 'on',
    manual: { text: t('desktop.update.manualFullMac'), pick: false } });
  assert.equal(count(page, 'runtime_instances'), polls, 'a failed download changes no instance');
  page.bridge.answers.download_full_update_package = { resolve: '2.0.0' };
  page.$('#update-apply').click();
  await settle();
  assert.equal(dialog(page).status, t('desktop.update.fullReadyMac'));
  page.close();
});

test('the got-it road closes; the tooltip follows the locale', async () => {
  const page = await consoleWith({ resolve: offer('notice', { release_notes: 'A' }) });
  page.$('#update-apply').click();
  assert.equal(dialog(page), null);
  page.bridge.answers.check_runtime_update_status = { resolve: patchOffer };
  page.$('#version-button').click();
  await settle();
  page.$('#update-later').click();
  page.$('#language-button').click();
  page.$('[data-locale="zh-CN"]').click();
  await settle();
  assert.equal(page.$('#version-button').title, catalogues['zh-CN'].desktop.version.available.replace('{version}', '1.0.1'));
  page.close();
});
