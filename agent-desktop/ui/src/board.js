// The instance board's entry points that the page frame calls: the snapshot refresh, the poll
// timer, the render, the row menu and the two dialogs' closing. The rows, their actions and the
// dialogs' contents are drawn here as they grow.
import { invoke } from './bridge.js';
import { errorText, translate } from './text.js';
import { elements, state } from './state.js';
import { checkForUpdate } from './update.js';

export const POLL_WHILE_INITIALIZING_MS = 600;
export const POLL_MS = 4000;

export async function refreshSnapshot(keepLoading = false) {
  if (state.refreshing) return;
  state.refreshing = true;
  try {
    const answer = await invoke('runtime_instances');
    if (answer && typeof answer === 'object') state.snapshot = answer;
    state.globalError = '';
  } catch (error) {
    state.globalError = errorText(error);
  }
  state.refreshing = false;
  if (!keepLoading) state.loading = false;
  renderBoard();
  if (!state.updateChecked && !state.snapshot.initializing && !state.globalError) {
    state.updateChecked = true;
    checkForUpdate(false);
  }
}

export function schedulePoll() {
  clearTimeout(state.refreshTimer);
  const delay = state.snapshot.initializing ? POLL_WHILE_INITIALIZING_MS : POLL_MS;
  state.refreshTimer = setTimeout(async () => {
    if (document.visibilityState === 'visible' && state.busyIds.size === 0) await refreshSnapshot(true);
    schedulePoll();
  }, delay);
}

function boardTitle(instances) {
  if (instances.length === 0) return translate('desktop.title.empty');
  const running = instances.filter((view) => view.phase === 'running').length;
  const total = instances.length;
  return running === 0
    ? translate('desktop.title.allStopped', { total })
    : translate('desktop.title.running', { total, running });
}

export function renderBoard() {
  const { snapshot, loading } = state;
  const initializing = !!snapshot.initializing;
  const instances = Array.isArray(snapshot.instances) ? snapshot.instances : [];
  const listVisible = !loading && !initializing;
  elements.instancesTitle.textContent =
    loading || initializing ? translate('desktop.title.preparing') : boardTitle(instances);
  elements.loadingRows.hidden = !loading;
  elements.instanceRows.hidden = !listVisible;
  if (!listVisible) closeRowMenu(false);
}

export function isRowMenuOpen() {
  return !elements.rowMenu.hidden;
}

export function closeRowMenu(returnFocus) {
  if (!isRowMenuOpen()) return;
  const id = state.menuId;
  state.menuId = null;
  elements.rowMenu.hidden = true;
  let owner = null;
  for (const button of elements.instanceRows.querySelectorAll('.row-more')) {
    button.classList.remove('is-open');
    button.setAttribute('aria-expanded', 'false');
    if (button.closest('[data-instance-id]')?.dataset.instanceId === id) owner = button;
  }
  if (returnFocus && owner) owner.focus();
}

export function isNameDialogOpen() {
  return !elements.createBackdrop.hidden;
}

export function closeNameDialog() {
  if (state.creating) return;
  state.editingInstance = null;
  elements.createBackdrop.hidden = true;
}

export function isConfirmDialogOpen() {
  return !elements.confirmBackdrop.hidden;
}

export function closeConfirmDialog() {
  state.confirmation = null;
  elements.confirmBackdrop.hidden = true;
}
