// The window frame: platform, window controls and dragging, the locale set-up and the (hidden)
// language menu.
import { appWindow, invoke, listen } from './bridge.js';
import { closeRowMenu } from './board.js';
import { closeEditMenu } from './edit-menu.js';
import { placeMenu, showToast } from './popups.js';
import { elements, state } from './state.js';
import { DEFAULT_LOCALE, LOCALE_EVENT, applyLocale, errorText, getLocale, normalizeLocale, translate } from './text.js';

export const RESIZE_SYNC_DELAY_MS = 80;

// WebKitGTK and Chromium on Linux say neither; the program's own answer follows.
export function platformHint() {
  return navigator.userAgent.toLowerCase().includes('windows') ? 'windows' : 'macos';
}

function setPlatform(platform) {
  elements.root.dataset.platform = platform;
}

const isWindows = () => elements.root.dataset.platform === 'windows';

export async function detectPlatform() {
  try {
    setPlatform(String(await invoke('desktop_platform')));
  } catch {
    setPlatform(platformHint());
  }
  if (!isWindows()) return;
  await syncMaximizeButton();
  try {
    state.windowResizeUnlisten = await appWindow.onResized(() => {
      setTimeout(syncMaximizeButton, RESIZE_SYNC_DELAY_MS);
    });
  } catch {
    state.windowResizeUnlisten = null;
  }
}

export async function syncMaximizeButton() {
  if (!isWindows()) return;
  let maximized;
  try {
    maximized = (await appWindow.isMaximized()) === true;
  } catch {
    return;
  }
  const button = elements.windowMaximize;
  button.title = translate(maximized ? 'desktop.window.restore' : 'desktop.window.maximize');
  button.setAttribute('aria-label', translate(maximized ? 'desktop.window.restoreLabel' : 'desktop.window.maximizeLabel'));
  elements.maximizeIcon.hidden = maximized;
  elements.restoreIcon.hidden = !maximized;
}

const ignore = () => {};

// A press on the bar, the brand, the summary or the spacer moves the window; buttons never do.
function startDragOnPress(event) {
  if (event.button !== 0) return;
  const target = event.target instanceof Element ? event.target : event.target?.parentElement;
  if (!target || target.closest('button, input, textarea, select, a, .titlebar-actions, .window-controls')) return;
  if (!target.closest('[data-drag-region]')) return;
  appWindow.startDragging().catch(ignore);
}

export function wireWindowControls() {
  elements.windowMinimize.addEventListener('click', () => appWindow.minimize().catch(ignore));
  elements.windowMaximize.addEventListener('click', async () => {
    try {
      await appWindow.toggleMaximize();
    } catch {
      // The glyph then keeps what the window really is.
    }
    await syncMaximizeButton();
  });
  elements.windowClose.addEventListener('click', () => appWindow.close().catch(ignore));
  elements.titlebar.addEventListener('mousedown', startDragOnPress);
}

export async function initLocale() {
  applyLocale(DEFAULT_LOCALE);
  try {
    const answer = await invoke('get_locale');
    if (normalizeLocale(answer?.locale) !== DEFAULT_LOCALE) await invoke('set_locale', { locale: DEFAULT_LOCALE });
  } catch {
    // The console shows Vietnamese whatever the program answers.
  }
  try {
    await listen(LOCALE_EVENT, (event) => {
      const locale = normalizeLocale(event?.payload?.locale);
      if (locale === DEFAULT_LOCALE && locale !== getLocale()) applyLocale(locale);
    });
  } catch {
    // Without the subscription the locale stays as applied.
  }
}

export function syncLanguageLabel() {
  const current = getLocale();
  elements.languageLabel.textContent = translate(current === 'zh-CN' ? 'desktop.language.zhCN' : 'desktop.language.vi');
  for (const item of elements.languageMenu.querySelectorAll('[data-locale]')) {
    item.setAttribute('aria-checked', String(item.dataset.locale === current));
  }
}

export function isLanguageMenuOpen() {
  return !elements.languageMenu.hidden;
}

export function closeLanguageMenu(returnFocus) {
  if (!isLanguageMenuOpen()) return;
  elements.languageMenu.hidden = true;
  elements.languageButton.setAttribute('aria-expanded', 'false');
  if (returnFocus) elements.languageButton.focus();
}

function openLanguageMenu() {
  closeEditMenu();
  closeRowMenu(false);
  syncLanguageLabel();
  const menu = elements.languageMenu;
  menu.hidden = false;
  elements.languageButton.setAttribute('aria-expanded', 'true');
  placeMenu(menu, elements.languageButton);
  menu.querySelector('[aria-checked="true"]')?.focus();
}

export async function chooseLocale(locale) {
  const chosen = normalizeLocale(locale);
  if (!chosen || chosen === getLocale()) return;
  try {
    await invoke('set_locale', { locale: chosen });
    applyLocale(chosen);
  } catch (error) {
    showToast(errorText(error), 'error');
  }
}

export function wireLanguageMenu() {
  const { languageButton, languageMenu } = elements;
  languageButton.addEventListener('click', (event) => {
    event.stopPropagation();
    if (isLanguageMenuOpen()) closeLanguageMenu(false);
    else openLanguageMenu();
  });
  languageMenu.addEventListener('click', (event) => {
    const item = event.target.closest('[data-locale]');
    if (!item) return;
    closeLanguageMenu(true);
    chooseLocale(item.dataset.locale);
  });
  document.addEventListener('mousedown', (event) => {
    if (!languageMenu.contains(event.target) && !languageButton.contains(event.target)) closeLanguageMenu(false);
  });
  window.addEventListener('blur', () => closeLanguageMenu(false));
}
