// Texts and the locale: catalogue look-up, placeholders, the rendering of agent errors and of
// plain error texts, and the application of a locale to the page.
import { catalogues } from './catalogue.js';

export const DEFAULT_LOCALE = 'vi';
export const LOCALE_STORAGE_KEY = 'app-locale';
export const LOCALE_EVENT = 'locale-changed';
export const AGENT_ERROR_PREFIX = 'zarn-msg:';
export const TRANSLATED_ATTRIBUTES = ['title', 'aria-label', 'placeholder'];
// Texts that name the program's insides (a Java stack, a port, a status code) never reach the
// user; they are shown as the generic error.
export const RAW_ERROR_FILTER =
  /(?:\bjava\b|java\.|runtime|vertx|netty|bindexception|exception|stack trace|stderr|stdout|exit status|process id|pid\b|端口\s*\d*|状态码\s*\d+)/i;

const hasOwn = (object, name) => Object.prototype.hasOwnProperty.call(object, name);

function isPlainObject(value) {
  if (typeof value !== 'object' || value === null) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

let currentLocale = DEFAULT_LOCALE;
const localeListeners = new Set();

export function getLocale() {
  return currentLocale;
}

export function normalizeLocale(locale) {
  if (locale === 'zh-TW') return 'zh-CN';
  if (typeof locale === 'string' && hasOwn(catalogues, locale)) return locale;
  return null;
}

// Only own properties of plain objects are followed, so "desktop.brand.0" or "x.constructor"
// never turn into a text.
export function lookupText(catalogue, key) {
  let node = catalogue;
  for (const part of String(key).split('.')) {
    if (!isPlainObject(node) || !hasOwn(node, part)) return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

export function hasText(key) {
  return lookupText(catalogues[currentLocale], key) !== undefined;
}

export function translate(key, params = null) {
  const text =
    lookupText(catalogues[currentLocale], key) ?? lookupText(catalogues[DEFAULT_LOCALE], key) ?? String(key);
  if (!isPlainObject(params)) return text;
  // One pass: a parameter's own text is never searched for placeholders again.
  return text.replace(/\{(\w+)\}/g, (whole, name) => (hasOwn(params, name) ? String(params[name]) : whole));
}

function messageOf(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'object' && typeof value.message === 'string') return value.message;
  return String(value);
}

export function errorText(value) {
  const text = messageOf(value);
  if (text.startsWith(AGENT_ERROR_PREFIX)) {
    let payload;
    try {
      payload = JSON.parse(text.slice(AGENT_ERROR_PREFIX.length));
    } catch {
      return translate('desktop.error.generic');
    }
    if (isPlainObject(payload) && typeof payload.key === 'string' && hasText(payload.key)) {
      return translate(payload.key, isPlainObject(payload.params) ? payload.params : null);
    }
    return translate('desktop.error.generic');
  }
  if (text === '' || RAW_ERROR_FILTER.test(text)) return translate('desktop.error.generic');
  return text;
}

export function translatePage(root = document) {
  for (const element of root.querySelectorAll('[data-i18n]')) {
    element.textContent = translate(element.dataset.i18n);
  }
  for (const attribute of TRANSLATED_ATTRIBUTES) {
    const mark = `data-i18n-${attribute}`;
    for (const element of root.querySelectorAll(`[${mark}]`)) {
      element.setAttribute(attribute, translate(element.getAttribute(mark)));
    }
  }
  for (const template of root.querySelectorAll('template')) translatePage(template.content);
}

export function applyLocale(locale) {
  currentLocale = normalizeLocale(locale) ?? DEFAULT_LOCALE;
  document.documentElement.lang = currentLocale;
  document.title = translate('desktop.brand');
  try {
    // Written for the program's other pages; the console itself never reads it.
    window.localStorage.setItem(LOCALE_STORAGE_KEY, currentLocale);
  } catch {
    // Storage may be refused (an opaque origin); the locale still applies.
  }
  translatePage();
  for (const listener of [...localeListeners]) listener(currentLocale);
}

export function onLocaleApplied(listener) {
  localeListeners.add(listener);
  return () => localeListeners.delete(listener);
}
