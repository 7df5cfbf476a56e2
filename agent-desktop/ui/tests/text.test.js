// Text functions: catalogue look-up, placeholders, agent errors and the raw-error filter.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { JSDOM } from 'jsdom';
import { catalogues } from '../src/catalogue.js';
import { applyLocale, errorText, getLocale, lookupText, normalizeLocale, translate } from '../src/text.js';

// applyLocale writes the page; give it one (without an address, so local storage refuses).
const { window } = new JSDOM('<!doctype html><html><body><p data-i18n="desktop.brand"></p></body></html>');
globalThis.window = window;
globalThis.document = window.document;
after(() => {
  delete globalThis.window;
  delete globalThis.document;
});

const vi = catalogues.vi;
const generic = vi.desktop.error.generic;
const agentError = (payload) => `zarn-msg:${JSON.stringify(payload)}`;

test('errorText renders agent errors through the catalogue and hides raw texts', () => {
  const cases = [
    ['known key', agentError({ key: 'agent.update.busy' }), vi.agent.update.busy],
    ['key with its parameter', agentError({ key: 'agent.instance.notFound', params: { name: 'VX-7' } }),
      'Không tìm thấy tài khoản “VX-7”.'],
    ['parameter missing', agentError({ key: 'agent.instance.notFound' }), 'Không tìm thấy tài khoản “{name}”.'],
    ['parameters not an object', agentError({ key: 'agent.instance.notFound', params: ['VX-7'] }),
      'Không tìm thấy tài khoản “{name}”.'],
    ['unknown key', agentError({ key: 'agent.nothing.here' }), generic],
    ['a group, not a text', agentError({ key: 'agent.update' }), generic],
    ['inherited name', agentError({ key: 'agent.constructor' }), generic],
    ['bad JSON', 'zarn-msg:{"key":', generic],
    ['no key', agentError({ params: { name: 'x' } }), generic],
    ['numeric key', agentError({ key: 12 }), generic],
    ['JSON that is no object', 'zarn-msg:"agent.update.busy"', generic],
    ['plain text kept', 'Không có mạng', 'Không có mạng'],
    ['refusal of the shell kept', 'Command get_locale not allowed by ACL', 'Command get_locale not allowed by ACL'],
    ['a refusal naming the runtime', 'Command runtime_instances not allowed by ACL', generic],
    ['exception in a word', 'NullPointerException at line 3', generic],
    ['java followed by a dot', 'at java.lang.Thread.run', generic],
    ['java as a word', 'Java failed', generic],
    ['runtime in any case', 'Runtime is gone', generic],
    ['Chinese port with a number', '端口 8080 已被占用', generic],
    ['Chinese status code', '状态码 500', generic],
    ['process id', 'pid 12 ended', generic],
    ['pid starting a longer word', 'pidgin', 'pidgin'],
    ['empty', '', generic],
    ['null', null, generic],
    ['undefined', undefined, generic],
    ['an Error with a plain message', new Error('Đã hết thời gian chờ'), 'Đã hết thời gian chờ'],
    ['an Error with an agent message', new Error(agentError({ key: 'agent.link.rejected' })), vi.agent.link.rejected],
    ['an Error with a raw message', new TypeError('stack trace follows'), generic],
    ['a number', 404, '404'],
  ];
  for (const [name, value, expected] of cases) assert.equal(errorText(value), expected, name);
});

test('translate fills own parameters in one pass and leaves the rest standing', () => {
  assert.equal(translate('desktop.title.running', { total: 3, running: 1 }), '3 tài khoản, 1 đang chạy');
  assert.equal(translate('desktop.title.running', { total: 3 }), '3 tài khoản, {running} đang chạy');
  // A parameter's text is not searched again, and inherited names are no parameters.
  assert.equal(translate('desktop.toast.created', { name: '{total}' }), 'Đã tạo {total}');
  assert.equal(translate('desktop.toast.created', Object.create({ name: 'x' })), 'Đã tạo {name}');
  assert.equal(translate('desktop.toast.created', { name: null }), 'Đã tạo null');
  assert.equal(translate('no.such.key'), 'no.such.key');
  assert.equal(translate('desktop.brand.0'), 'desktop.brand.0');
  assert.equal(lookupText(vi, 'desktop.brand.length'), undefined);
  assert.equal(lookupText(vi, '__proto__'), undefined);
  assert.equal(lookupText(vi, 'desktop.phase.running.label'), 'Đang chạy');
});

test('a key missing in the current catalogue falls back to Vietnamese, then to the key', () => {
  vi.desktop.onlyVietnamese = 'chỉ có tiếng Việt';
  try {
    applyLocale('zh-CN');
    assert.equal(getLocale(), 'zh-CN');
    assert.equal(translate('desktop.brand'), catalogues['zh-CN'].desktop.brand);
    assert.equal(translate('desktop.onlyVietnamese'), 'chỉ có tiếng Việt');
    // An agent key the current catalogue lacks is no known key for errorText.
    assert.equal(errorText(agentError({ key: 'desktop.onlyVietnamese' })), catalogues['zh-CN'].desktop.error.generic);
    assert.equal(translate('desktop.nowhere'), 'desktop.nowhere');
    assert.equal(document.documentElement.lang, 'zh-CN');
    assert.equal(document.querySelector('p').textContent, catalogues['zh-CN'].desktop.brand);
  } finally {
    delete vi.desktop.onlyVietnamese;
    applyLocale('vi');
  }
  assert.equal(document.title, vi.desktop.brand);
});

test('locales: zh-TW reads as Simplified Chinese, anything else is none and applies as vi', () => {
  const cases = [['vi', 'vi'], ['zh-CN', 'zh-CN'], ['zh-TW', 'zh-CN'], ['en', null], ['', null], [null, null],
    ['VI', null], ['toString', null], [undefined, null]];
  for (const [given, expected] of cases) assert.equal(normalizeLocale(given), expected, String(given));
  applyLocale('en');
  assert.equal(getLocale(), 'vi');
});
