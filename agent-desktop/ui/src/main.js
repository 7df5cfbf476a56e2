// The console's start-up: glyphs, platform hint, elements and handlers, then the progress
// subscription and the locale set-up side by side, and after the locale the platform, the
// version label and the first refresh of the board.
import { listen } from './bridge.js';
import {
  closeConfirmDialog, closeNameDialog, closeRowMenu, isConfirmDialogOpen, isNameDialogOpen, isRowMenuOpen,
  refreshSnapshot, renderBoard, schedulePoll,
} from './board.js';
import { closeEditMenu, isEditMenuOpen, wireEditMenu } from './edit-menu.js';
import {
  closeLanguageMenu, detectPlatform, initLocale, isLanguageMenuOpen, platformHint, syncLanguageLabel,
  syncMaximizeButton, wireLanguageMenu, wireWindowControls,
} from './frame.js';
import { insertIcons } from './icons.js';
import { hasSelectionInside, hideToast } from './popups.js';
import { elements, lookUpElements, state } from './state.js';
import { onLocaleApplied, translate } from './text.js';
import {
  checkForUpdate, closeUpdateDialog, handleUpdateProgress, isUpdateDialogOpen, loadVersionLabel,
} from './update.js';

export const UPDATE_PROGRESS_EVENT = 'runtime-update-progress';

// One action per key press, the innermost popup first.
function handleEscape(event) {
  if (event.key !== 'Escape') return;
  if (isEditMenuOpen()) closeEditMenu();
  else if (isLanguageMenuOpen()) closeLanguageMenu(true);
  else if (isRowMenuOpen()) closeRowMenu(true);
  else if (isNameDialogOpen()) closeNameDialog();
  else if (isConfirmDialogOpen()) closeConfirmDialog();
  else if (isUpdateDialogOpen()) closeUpdateDialog();
}

const closers = {
  'create-backdrop': () => closeNameDialog(),
  'update-backdrop': () => closeUpdateDialog(),
  'confirm-backdrop': () => closeConfirmDialog(),
};

function wireDialogs() {
  for (const [id, close] of Object.entries(closers)) {
    const backdrop = document.getElementById(id);
    for (const button of backdrop.querySelectorAll('.dialog-close, .cancel-action')) {
      button.addEventListener('click', close);
    }
    backdrop.addEventListener('mousedown', (event) => {
      if (event.target === backdrop) close();
    });
  }
}

function wireBoardPopups() {
  const closeMenus = () => closeRowMenu(false);
  elements.board.addEventListener('scroll', closeMenus);
  window.addEventListener('resize', closeMenus);
  window.addEventListener('blur', closeMenus);
  document.addEventListener('mousedown', (event) => {
    if (elements.rowMenu.contains(event.target) || event.target.closest?.('.row-more')) return;
    closeRowMenu(false);
  });
}

function wire() {
  wireWindowControls();
  wireLanguageMenu();
  wireEditMenu({
    closeOthers: () => {
      closeRowMenu(false);
      closeLanguageMenu(false);
    },
  });
  wireBoardPopups();
  wireDialogs();
  elements.toastClose.addEventListener('click', hideToast);
  elements.versionButton.addEventListener('click', () => {
    if (!hasSelectionInside(elements.versionButton)) checkForUpdate(true);
  });
  document.addEventListener('keydown', handleEscape);
  window.addEventListener('pagehide', cleanUp);
}

function refreshVersionTooltip() {
  const offer = state.updateOffer;
  if (!offer) return;
  const available = offer.kind === 'patch' || offer.kind === 'full';
  elements.versionButton.title = available
    ? translate('desktop.version.available', { version: offer.display_version ?? '' })
    : translate('desktop.version.check');
}

function cleanUp() {
  clearTimeout(state.refreshTimer);
  clearTimeout(state.toastTimer);
  state.refreshTimer = null;
  state.toastTimer = null;
  for (const name of ['windowResizeUnlisten', 'updateUnlisten']) {
    const end = state[name];
    state[name] = null;
    if (typeof end === 'function') end();
  }
}

function start() {
  insertIcons(document);
  document.documentElement.dataset.platform = platformHint();
  lookUpElements();
  wire();
  elements.versionLabel.textContent = translate('desktop.version.label');
  onLocaleApplied(() => {
    syncLanguageLabel();
    renderBoard();
    syncMaximizeButton();
    refreshVersionTooltip();
  });

  listen(UPDATE_PROGRESS_EVENT, handleUpdateProgress).then(
    (end) => {
      state.updateUnlisten = end;
    },
    () => {},
  );
  initLocale().finally(() => {
    syncLanguageLabel();
    detectPlatform();
    loadVersionLabel();
    refreshSnapshot(false).finally(schedulePoll);
  });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
