// The built console in jsdom over the fake bridge: start-up order, failures at start-up, the
// pinned locale, toasts, Escape and the clean-up on unload.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { catalogues } from '../src/catalogue.js';
import { loadConsole, settle } from './support/console-dom.js';

const vi = catalogues.vi.desktop;
const LINUX_AGENT = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const WINDOWS_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';

const startCalls = ['listen runtime-update-progress', 'invoke get_locale'];
const afterLocale = ['listen locale-changed', 'invoke desktop_platform', 'invoke runtime_version', 'invoke runtime_instances'];

test('start-up calls in order; set_locale "vi" only when the program holds another locale', async () => {
  const cases = [
    ['vi', { resolve: { locale: 'vi', explicit: true } }, false],
    ['no preference', { resolve: { locale: 'vi', explicit: false } }, false],
    ['zh-CN', { resolve: { locale: 'zh-CN', explicit: true } }, true],
    ['zh-TW', { resolve: { locale: 'zh-TW', explicit: true } }, true],
    ['unknown', { resolve: { locale: 'en' } }, true],
    ['no answer', { resolve: null }, true],
    ['refused', { reject: 'zarn-msg:{"key":"agent.operation.failed"}' }, false],
  ];
  for (const [name, getLocale, setsLocale] of cases) {
    const page = await loadConsole({ answers: { get_locale: getLocale } });
    const expected = [...startCalls, ...(setsLocale ? ['invoke set_locale'] : []), ...afterLocale,
      'window isMaximized', 'listen window:resized'];
    assert.deepEqual(page.calls(), expected, name);
    if (setsLocale) {
      assert.deepEqual(page.argsOf('set_locale'), { locale: 'vi' }, name);
    }
    assert.equal(page.document.documentElement.lang, 'vi', name);
    page.close();
  }
});

test('the first refresh waits for the locale set-up', async () => {
  const page = await loadConsole({ answers: { get_locale: { pending: true } } });
  assert.deepEqual(page.calls(), startCalls);
  // The page is already Vietnamese while the program has not answered.
  assert.equal(page.$('.brand-name').textContent, vi.brand);
  assert.equal(page.document.title, vi.brand);
  page.close();
});

test('every start-up call failing still leaves a working Vietnamese page', async () => {
  const refused = { reject: 'Command not allowed by ACL' };
  const answers = {};
  for (const name of ['get_locale', 'set_locale', 'desktop_platform', 'runtime_version', 'runtime_instances',
    'listen:runtime-update-progress', 'listen:locale-changed', 'window:isMaximized']) answers[name] = refused;
  for (const [agent, platform] of [[LINUX_AGENT, 'macos'], [WINDOWS_AGENT, 'windows']]) {
    const page = await loadConsole({ answers, userAgent: agent });
    const root = page.document.documentElement;
    assert.equal(root.dataset.platform, platform);
    assert.equal(root.lang, 'vi');
    assert.equal(page.document.title, vi.brand);
    assert.equal(page.$('#version-label').textContent, vi.version.label);
    assert.equal(page.$('#instances-title').textContent, vi.title.preparing);
    assert.equal(page.$('#loading-rows').hidden, true);
    assert.equal(page.$('[data-edit="paste"]').textContent, vi.edit.paste);
    // The refused first refresh keeps the load-time snapshot (initialising): polling goes on quickly.
    assert.deepEqual([...page.clock.pending()], [600]);
    await page.clock.advance(600);
    assert.equal(page.calls('invoke').filter((c) => c === 'invoke runtime_instances').length, 2);
    page.close();
  }
});

test('the platform answer wins over the user-agent hint; on "macos" the window is never asked', async () => {
  for (const agent of [WINDOWS_AGENT, LINUX_AGENT]) {
    const page = await loadConsole({ answers: { desktop_platform: { resolve: 'macos' } }, userAgent: agent });
    assert.equal(page.document.documentElement.dataset.platform, 'macos');
    assert.ok(!page.calls().includes('listen window:resized'));
    // Only a "windows" hint made the start-up ask before the program answered.
    assert.equal(page.calls().includes('window isMaximized'), agent === WINDOWS_AGENT);
    page.close();
  }
});

test('"locale-changed" cannot move the console off Vietnamese', async () => {
  const page = await loadConsole();
  for (const locale of ['zh-CN', 'zh-TW', 'en', 'vi']) {
    page.bridge.emit('locale-changed', { locale, explicit: true });
    await settle();
    assert.equal(page.document.documentElement.lang, 'vi', locale);
    assert.equal(page.$('.brand-name').textContent, vi.brand, locale);
  }
  page.close();
});

test('toasts: error kind and glyph, 5000 ms from the latest, closed at once by its button', async () => {
  const page = await loadConsole({ answers: { set_locale: { reject: 'zarn-msg:{"key":"agent.update.busy"}' } } });
  const toast = page.$('#toast');
  const failChoice = async () => {
    page.$('#language-button').click();
    page.$('[data-locale="zh-CN"]').click();
    await settle();
  };
  await failChoice();
  assert.equal(toast.hidden, false);
  assert.equal(toast.className, 'toast error');
  assert.equal(page.$('#toast-message').textContent, catalogues.vi.agent.update.busy);
  assert.ok(page.$('#toast-icon svg'), 'the toast shows a glyph');
  await page.clock.advance(3000);
  await failChoice();
  await page.clock.advance(4999);
  assert.equal(toast.hidden, false, 'a new toast restarts the time');
  await page.clock.advance(1);
  assert.equal(toast.hidden, true);
  await failChoice();
  page.$('.toast-close').click();
  assert.equal(toast.hidden, true);
  assert.equal(page.document.documentElement.lang, 'vi');
  page.close();
});

const escape = (page) =>
  page.document.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
const shown = (page) =>
  ['#edit-menu', '#language-menu', '#row-menu', '#create-backdrop', '#confirm-backdrop', '#update-backdrop']
    .filter((selector) => !page.$(selector).hidden);

test('Escape closes one thing per press, innermost first', async () => {
  const page = await loadConsole();
  for (const id of ['#create-backdrop', '#confirm-backdrop', '#update-backdrop']) page.$(id).hidden = false;
  page.$('#language-button').click();
  page.$('#row-menu').hidden = false;
  assert.deepEqual(shown(page), ['#language-menu', '#row-menu', '#create-backdrop', '#confirm-backdrop', '#update-backdrop']);

  escape(page);
  assert.deepEqual(shown(page), ['#row-menu', '#create-backdrop', '#confirm-backdrop', '#update-backdrop']);
  assert.equal(page.document.activeElement, page.$('#language-button'));
  assert.equal(page.$('#language-button').getAttribute('aria-expanded'), 'false');
  for (const rest of [['#create-backdrop', '#confirm-backdrop', '#update-backdrop'],
    ['#confirm-backdrop', '#update-backdrop'], ['#update-backdrop'], []]) {
    escape(page);
    assert.deepEqual(shown(page), rest);
  }
  page.close();
});

test('Escape over a dialog with the edit menu open closes only the edit menu', async () => {
  const page = await loadConsole();
  page.$('#create-backdrop').hidden = false;
  const field = page.$('#create-name');
  field.value = 'Tài khoản A';
  field.focus();
  field.setSelectionRange(0, 3);
  field.dispatchEvent(new page.window.MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 40, clientY: 50 }));
  assert.deepEqual(shown(page), ['#edit-menu', '#create-backdrop']);
  const items = [...page.document.querySelectorAll('#edit-menu [data-edit]')].filter((item) => !item.hidden);
  assert.deepEqual(items.map((item) => item.dataset.edit), ['cut', 'copy', 'paste']);
  escape(page);
  assert.deepEqual(shown(page), ['#create-backdrop']);
  escape(page);
  assert.deepEqual(shown(page), []);
  page.close();
});

test('the edit menu offers only what the target allows', async () => {
  const page = await loadConsole();
  const open = (target) =>
    target.dispatchEvent(new page.window.MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 10, clientY: 10 }));
  const offered = () =>
    page.$('#edit-menu').hidden
      ? null
      : [...page.document.querySelectorAll('#edit-menu [data-edit]')].filter((i) => !i.hidden).map((i) => i.dataset.edit);

  page.$('#create-backdrop').hidden = false;
  const field = page.$('#create-name');
  const cases = [
    ['plain text, nothing selected', () => page.$('.brand-name'), null],
    ['empty field', () => { field.value = ''; return field; }, ['paste']],
    ['field with a caret only', () => { field.value = 'abc'; field.setSelectionRange(1, 1); return field; }, ['paste']],
    ['read-only field with a selection', () => {
      field.value = 'abc'; field.readOnly = true; field.setSelectionRange(0, 2); return field;
    }, ['copy']],
    ['disabled field', () => { field.readOnly = false; field.disabled = true; return field; }, null],
  ];
  for (const [name, target, expected] of cases) {
    open(target());
    assert.deepEqual(offered(), expected, name);
  }
  page.close();
});

test('paste fills the field at the selection and tells its listeners', async () => {
  const page = await loadConsole();
  page.bridge.clipboard = 'XY';
  page.$('#create-backdrop').hidden = false;
  const field = page.$('#create-name');
  field.value = 'abcd';
  field.setSelectionRange(1, 3);
  const inputs = [];
  page.document.addEventListener('input', (event) => inputs.push(event.target.id));
  field.dispatchEvent(new page.window.MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
  page.$('[data-edit="paste"]').click();
  await settle();
  assert.equal(field.value, 'aXYd');
  assert.equal(field.selectionStart, 3);
  assert.deepEqual(inputs, ['create-name']);
  assert.equal(page.$('#edit-menu').hidden, true);
  page.close();
});

test('unloading ends both subscriptions and every timer', async () => {
  const page = await loadConsole();
  assert.notDeepEqual(page.clock.pending(), []);
  page.window.dispatchEvent(new page.window.Event('pagehide'));
  assert.deepEqual(page.clock.pending(), []);
  assert.deepEqual(page.calls('unlisten').sort(), ['unlisten runtime-update-progress', 'unlisten window:resized']);
  page.close();
});

test('the maximise button follows the window', async () => {
  const page = await loadConsole({ maximized: true });
  const button = page.$('#window-maximize');
  assert.equal(button.title, vi.window.restore);
  assert.equal(button.getAttribute('aria-label'), vi.window.restoreLabel);
  assert.deepEqual([page.$('.maximize-icon').hidden, page.$('.restore-icon').hidden], [true, false]);
  button.click();
  await settle();
  assert.equal(button.title, vi.window.maximize);
  assert.deepEqual([page.$('.maximize-icon').hidden, page.$('.restore-icon').hidden], [false, true]);
  page.close();
});

test('every marked element and template part gets its glyph', async () => {
  const page = await loadConsole();
  const marked = [...page.document.querySelectorAll('[data-icon]')];
  for (const template of page.document.querySelectorAll('template')) marked.push(...template.content.querySelectorAll('[data-icon]'));
  assert.ok(marked.length >= 20);
  for (const element of marked) {
    assert.ok(element.classList.contains('icon'), element.dataset.icon);
    assert.equal(element.getAttribute('aria-hidden'), 'true');
    const svg = element.querySelector('svg');
    assert.equal(svg?.getAttribute('viewBox'), '0 0 256 256', element.dataset.icon);
    assert.ok(svg.querySelector('path'), element.dataset.icon);
  }
  assert.equal(page.document.querySelectorAll('[style]').length, 0, 'no style attribute anywhere');
  page.close();
});

test('the language menu applies a chosen locale; only "vi" comes back by the event', async () => {
  const page = await loadConsole();
  const label = page.$('#language-label');
  const checked = () => [...page.document.querySelectorAll('#language-menu [aria-checked="true"]')].map((i) => i.dataset.locale);
  assert.equal(label.textContent, 'Tiếng Việt');
  page.$('#language-button').click();
  assert.equal(page.$('#language-menu').hidden, false);
  assert.equal(page.document.activeElement, page.$('[data-locale="vi"]'));
  page.$('[data-locale="zh-CN"]').click();
  await settle();
  assert.equal(page.$('#language-menu').hidden, true);
  assert.deepEqual(page.argsOf('set_locale'), { locale: 'zh-CN' });
  assert.equal(page.document.documentElement.lang, 'zh-CN');
  assert.equal(page.$('.brand-name').textContent, catalogues['zh-CN'].desktop.brand);
  assert.equal(label.textContent, '简体中文');
  assert.deepEqual(checked(), ['zh-CN']);
  assert.equal(page.$('#window-maximize').title, catalogues['zh-CN'].desktop.window.maximize);

  page.bridge.emit('locale-changed', { locale: 'zh-TW', explicit: true });
  assert.equal(page.document.documentElement.lang, 'zh-CN');
  page.bridge.emit('locale-changed', { locale: 'vi', explicit: true });
  assert.equal(page.document.documentElement.lang, 'vi');
  assert.equal(page.$('.brand-name').textContent, vi.brand);
  assert.deepEqual(checked(), ['vi']);
  page.close();
});
