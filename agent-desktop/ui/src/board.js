// The instance board: the local copy of the agent's snapshot, refreshed on a timer and after
// every action, and the whole list drawn again from it each time; the rows, the row menu, the
// actions on an instance, the name and confirm dialogs and the retry of the initialisation.
import { invoke } from './bridge.js';
import { closeEditMenu } from './edit-menu.js';
import { hasSelectionInside, placeMenu, showToast } from './popups.js';
import { errorText, translate } from './text.js';
import { elements, state } from './state.js';
import { checkForUpdate } from './update.js';

export const POLL_WHILE_INITIALIZING_MS = 600;
export const POLL_MS = 4000;
// The agent counts a name in Unicode scalars; the input's own limit would count UTF-16 units.
export const NAME_MAX_CHARS = 48;
const RETRY_PROGRESS = 8;

const PHASE_TONES = { running: 'ok', starting: 'working', stopping: 'working', updating: 'working', error: 'bad', stopped: 'idle' };
const TRANSITIONAL = new Set(['starting', 'stopping', 'updating']);

export async function refreshSnapshot(keepLoading = false) {
  if (state.refreshing) return;
  state.refreshing = true;
  try {
    const answer = await invoke('runtime_instances');
    // Replaced whole, never merged: the console's own message key goes with the old copy.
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

function instances() {
  return Array.isArray(state.snapshot.instances) ? state.snapshot.instances : [];
}

function viewById(id) {
  return instances().find((view) => view.instance_id === id) ?? null;
}

export function phaseView(view) {
  const phase = Object.prototype.hasOwnProperty.call(PHASE_TONES, view?.phase) ? view.phase : 'stopped';
  return { phase, tone: PHASE_TONES[phase], label: `desktop.phase.${phase}.label`, hint: `desktop.phase.${phase}.hint` };
}

export function isBusy(id) {
  return state.busyIds.has(id);
}

export function isWorking(view) {
  return isBusy(view.instance_id) || TRANSITIONAL.has(phaseView(view).phase);
}

export function setBusy(id, on) {
  setBusyAll([id], on);
}

// One render for a whole set of marks (the update flow marks every instance at once).
export function setBusyAll(ids, on) {
  for (const id of ids) {
    if (on) state.busyIds.add(id);
    else state.busyIds.delete(id);
  }
  renderBoard();
}

function boardTitle(list) {
  if (list.length === 0) return translate('desktop.title.empty');
  const running = list.filter((view) => view.phase === 'running').length;
  const total = list.length;
  return running === 0
    ? translate('desktop.title.allStopped', { total })
    : translate('desktop.title.running', { total, running });
}

function startupProgress(snapshot) {
  const value = Number(snapshot.initialization_progress ?? 0);
  return Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : 0;
}

function startupMessage(snapshot) {
  if (snapshot.initialization_message_key) return translate(snapshot.initialization_message_key);
  if (snapshot.initialization_message) return errorText(snapshot.initialization_message);
  return translate('desktop.startup.preparing');
}

export function renderBoard() {
  const { snapshot, loading } = state;
  const initializing = !!snapshot.initializing;
  const installed = !!snapshot.runtime_installed;
  const list = instances();
  const initError = snapshot.initialization_error ? errorText(snapshot.initialization_error) : '';
  const shownError = state.globalError || initError;
  const listVisible = !loading && !initializing;

  elements.instancesTitle.textContent =
    loading || initializing ? translate('desktop.title.preparing') : boardTitle(list);
  elements.loadingRows.hidden = !loading;
  elements.instanceRows.hidden = !listVisible;
  elements.boardNote.hidden = !(listVisible && list.length > 0);

  elements.startupProgress.hidden = !(!loading && initializing);
  const percent = startupProgress(snapshot);
  elements.startupMessage.textContent = startupMessage(snapshot);
  elements.startupBar.value = percent;
  elements.startupBar.textContent = `${percent}%`;
  elements.startupPercent.textContent = `${percent}%`;

  elements.setupNotice.hidden = !(listVisible && !installed);
  elements.errorNotice.hidden = !(listVisible && shownError);
  elements.errorMessage.textContent = shownError;

  if (listVisible) renderRows(list, installed);
  else closeRowMenu(false);
}

function rowOf(id) {
  return [...elements.instanceRows.children].find((row) => row.dataset.instanceId === id) ?? null;
}

function renderRows(list, installed) {
  const container = elements.instanceRows;
  const focused = document.activeElement;
  const inList = focused && focused !== document.body && container.contains(focused);
  const focusId = state.focusId;
  const targetId = focusId ?? (inList ? focused.closest('[data-instance-id]')?.dataset.instanceId : null) ?? null;
  const control = focusId
    ? 'row-enter'
    : (inList ? [...focused.classList].find((name) => name.startsWith('row-')) : null) ?? null;
  const inAddRow = !!(inList && focused.closest('.row-add-item'));
  state.focusId = null;

  const addRow = renderAddRow(installed);
  container.replaceChildren(...list.map(renderRow), addRow);

  if (inAddRow) {
    addRow.querySelector('.row-add').focus({ preventScroll: true });
  } else if (targetId && control) {
    const row = rowOf(targetId);
    if (row) {
      const wanted = row.querySelector(`.${control}`);
      (wanted && !wanted.disabled ? wanted : row.querySelector('.row-enter')).focus({ preventScroll: true });
    }
  }
  if (focusId) rowOf(focusId)?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  syncRowMenu();
}

function renderAddRow(installed) {
  const row = elements.addRowTemplate.content.firstElementChild.cloneNode(true);
  const button = row.querySelector('.row-add');
  button.disabled = !installed;
  button.addEventListener('click', () => openNameDialog(null));
  return row;
}

function rowErrorText(view) {
  if (view.last_error) return errorText(view.last_error);
  if (view.files_dir_unavailable) return translate('desktop.row.filesDirFallback', { path: view.default_files_dir ?? '' });
  return '';
}

function enterLabel(busy, running) {
  if (busy) return translate('desktop.row.preparing');
  return translate(running ? 'desktop.row.enter' : 'desktop.row.startAndEnter');
}

function renderRow(view) {
  const id = view.instance_id;
  const row = elements.accountRowTemplate.content.firstElementChild.cloneNode(true);
  const { phase, tone, label, hint } = phaseView(view);
  const busy = isBusy(id);
  const working = busy || TRANSITIONAL.has(phase);
  const running = phase === 'running';
  const part = (selector) => row.querySelector(selector);

  row.dataset.instanceId = id;
  row.dataset.tone = working ? 'working' : tone;
  row.classList.toggle('is-working', working);
  if (working) row.setAttribute('aria-busy', 'true');

  const name = String(view.display_name ?? '');
  part('.row-name').textContent = name;
  part('.row-name').title = name;
  const stateText = part('.row-state');
  stateText.textContent = translate(busy && !TRANSITIONAL.has(phase) ? 'desktop.phase.processing' : label);
  stateText.title = translate(hint);

  const filesDir = view.files_dir ? String(view.files_dir) : '';
  const path = part('.row-path');
  part('.row-path-text').textContent = filesDir || translate('desktop.row.noFilesDir');
  path.disabled = !filesDir;
  path.title = translate('desktop.row.openFilesDir', { path: filesDir });
  path.addEventListener('click', () => {
    if (!hasSelectionInside(path)) openFilesFolder(viewById(id));
  });

  const error = part('.row-error');
  const errorLine = rowErrorText(view);
  error.textContent = errorLine;
  error.title = errorLine;
  error.hidden = !errorLine || working;

  const enter = part('.row-enter');
  enter.disabled = working;
  part('.row-enter-label').textContent = enterLabel(busy, running);
  enter.addEventListener('click', () => openInstance(viewById(id)));

  const more = part('.row-more');
  const open = state.menuId === id;
  more.classList.toggle('is-open', open);
  more.setAttribute('aria-expanded', String(open));
  more.addEventListener('click', (event) => {
    event.stopPropagation();
    if (state.menuId === id && isRowMenuOpen()) closeRowMenu(false);
    else openRowMenu(id, more);
  });

  row.addEventListener('dblclick', (event) => {
    if (event.target.closest?.('button, .row-name, .row-state, .row-error')) return;
    openInstance(viewById(id));
  });
  return row;
}

// The row menu.

function menuItem(action) {
  return elements.rowMenu.querySelector(`[data-action="${action}"]`);
}

function reachableItems() {
  return [...elements.rowMenu.querySelectorAll('[data-action]')].filter((item) => !item.hidden && !item.disabled);
}

export function syncRowMenu() {
  if (state.menuId == null) return;
  const view = viewById(state.menuId);
  if (!view) {
    closeRowMenu(false);
    return;
  }
  const one = instances().length <= 1;
  const busy = isBusy(view.instance_id);
  const working = isWorking(view);
  const running = phaseView(view).phase === 'running';
  const set = (action, { hidden = false, disabled = false }) => {
    const item = menuItem(action);
    item.hidden = hidden;
    item.disabled = disabled;
  };
  set('rename', { disabled: busy });
  set('folder', { disabled: !view.files_dir });
  set('change-folder', { disabled: working });
  set('start', { hidden: running, disabled: working });
  set('restart', { hidden: !running, disabled: working });
  set('stop', { hidden: !running, disabled: working });
  set('delete', { disabled: one || working });
  elements.rowMenu.querySelector('[data-note="delete"]').hidden = !one;
}

export function openRowMenu(id, button) {
  closeEditMenu();
  state.menuId = id;
  elements.rowMenu.hidden = false;
  syncRowMenu();
  if (state.menuId !== id) return;
  placeMenu(elements.rowMenu, button);
  for (const other of elements.instanceRows.querySelectorAll('.row-more')) {
    const open = other === button;
    other.classList.toggle('is-open', open);
    other.setAttribute('aria-expanded', String(open));
  }
  reachableItems()[0]?.focus({ preventScroll: true });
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

function moveMenuFocus(step) {
  const items = reachableItems();
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement);
  const next = at < 0 ? (step > 0 ? 0 : items.length - 1) : (at + step + items.length) % items.length;
  items[next].focus({ preventScroll: true });
}

export function runRowMenuAction(action) {
  const view = viewById(state.menuId);
  closeRowMenu(false);
  if (!view) return;
  if (action === 'rename') openNameDialog(view);
  else if (action === 'folder') openFilesFolder(view);
  else if (action === 'change-folder') changeFilesFolder(view);
  else if (action === 'start') startInstance(view);
  else if (action === 'restart' || action === 'stop' || action === 'delete') openConfirmDialog(action, view);
}

// Actions on one instance. {name} of a toast is the name the board held when the action began.

const LIFECYCLE = {
  open: { command: 'open_runtime_instance', toast: null },
  start: { command: 'start_runtime_instance', toast: 'desktop.toast.started' },
  restart: { command: 'restart_runtime_instance', toast: 'desktop.toast.restarted' },
  stop: { command: 'stop_runtime_instance', toast: 'desktop.toast.stopped' },
  delete: { command: 'delete_runtime_instance', toast: 'desktop.toast.deleted' },
};

const errorToast = (error) => showToast(errorText(error), 'error');

async function runLifecycle(action, view) {
  const { command, toast } = LIFECYCLE[action];
  const id = view.instance_id;
  const name = view.display_name;
  setBusy(id, true);
  try {
    try {
      await invoke(command, { instanceId: id });
      if (toast) showToast(translate(toast, { name }));
    } catch (error) {
      errorToast(error);
    }
    await refreshSnapshot(true);
  } finally {
    setBusy(id, false);
  }
}

export async function openInstance(view) {
  if (!view || isWorking(view)) return;
  await runLifecycle('open', view);
}

export async function startInstance(view) {
  if (!view || isWorking(view)) return;
  await runLifecycle('start', view);
}

export async function changeFilesFolder(view) {
  if (!view || isWorking(view)) return;
  const id = view.instance_id;
  setBusy(id, true);
  try {
    const answer = await invoke('change_instance_files_dir', { instanceId: id });
    // None: the user closed the folder dialog without choosing.
    if (answer) {
      showToast(translate(answer.phase === 'running' ? 'desktop.toast.folderChanged' : 'desktop.toast.folderChangedNextStart'));
      await refreshSnapshot(true);
    }
  } catch (error) {
    errorToast(error);
  } finally {
    setBusy(id, false);
  }
}

export async function openFilesFolder(view) {
  if (!view?.files_dir) return;
  try {
    await invoke('open_instance_files_dir', { instanceId: view.instance_id });
  } catch (error) {
    errorToast(error);
  }
}

// The name dialog, in add mode (no instance) or rename mode.

export function openNameDialog(view = null) {
  if (!state.snapshot.runtime_installed) return;
  const rename = !!view;
  state.editingInstance = view;
  elements.createTitle.textContent = translate(rename ? 'desktop.nameDialog.renameTitle' : 'desktop.nameDialog.addTitle');
  elements.createDescription.textContent = translate(
    rename ? 'desktop.nameDialog.renameDescription' : 'desktop.nameDialog.addDescription');
  elements.confirmCreate.textContent = translate(rename ? 'desktop.nameDialog.save' : 'desktop.nameDialog.create');
  elements.createBackdrop.hidden = false;
  elements.createName.value = rename ? String(view.display_name ?? '') : '';
  applyNameRule();
  setTimeout(() => {
    if (!isNameDialogOpen()) return;
    elements.createName.focus();
    if (rename) elements.createName.select();
  }, 0);
}

function applyNameRule() {
  elements.confirmCreate.disabled = !!state.editingInstance && elements.createName.value.trim() === '';
}

// Cut to the agent's limit, but never inside an IME composition (Vietnamese is typed through
// one): the composed text is only final when the composition ends.
function limitNameLength() {
  const field = elements.createName;
  const chars = Array.from(field.value);
  if (chars.length <= NAME_MAX_CHARS) return;
  const caret = field.selectionStart;
  field.value = chars.slice(0, NAME_MAX_CHARS).join('');
  const end = field.value.length;
  field.setSelectionRange(Math.min(caret ?? end, end), Math.min(caret ?? end, end));
}

export async function submitNameDialog() {
  if (state.creating) return;
  const editing = state.editingInstance;
  const name = elements.createName.value.trim();
  state.creating = true;
  elements.createName.disabled = true;
  elements.confirmCreate.disabled = true;
  elements.confirmCreate.textContent = translate(editing ? 'desktop.nameDialog.saving' : 'desktop.nameDialog.creating');
  try {
    const answer = editing
      ? await invoke('rename_runtime_instance', { instanceId: editing.instance_id, displayName: name })
      : await invoke('create_runtime_instance', { displayName: name === '' ? null : name });
    elements.createBackdrop.hidden = true;
    state.editingInstance = null;
    if (answer?.instance_id) state.focusId = answer.instance_id;
    showToast(editing
      ? translate('desktop.toast.renamed')
      : translate('desktop.toast.created', { name: answer?.display_name ?? '' }));
    await refreshSnapshot(true);
  } catch (error) {
    errorToast(error);
  } finally {
    state.creating = false;
    elements.createName.disabled = false;
    elements.confirmCreate.textContent = translate(
      state.editingInstance ? 'desktop.nameDialog.save' : 'desktop.nameDialog.create');
    applyNameRule();
  }
}

export function isNameDialogOpen() {
  return !elements.createBackdrop.hidden;
}

export function closeNameDialog() {
  if (state.creating) return;
  state.editingInstance = null;
  elements.createBackdrop.hidden = true;
}

// The confirm dialog of restart, stop and delete.

export function openConfirmDialog(action, view) {
  state.confirmation = { action, instance: view };
  const group = action === 'delete' || action === 'restart' ? action : 'stop';
  const name = String(view.display_name ?? '');
  const button = elements.confirmOperation;
  elements.confirmTitle.textContent = translate(`desktop.confirm.${group}Title`, { name });
  elements.confirmDetail.textContent = translate(`desktop.confirm.${group}Detail`);
  button.textContent = translate(`desktop.confirm.${group}Action`);
  button.classList.toggle('danger', group === 'delete');
  button.classList.toggle('primary', group !== 'delete');
  const deleting = action === 'delete';
  elements.deleteField.hidden = !deleting;
  if (deleting) {
    elements.deleteInstanceName.textContent = name;
    elements.deleteName.value = '';
    button.disabled = true;
    setTimeout(() => {
      if (isConfirmDialogOpen()) elements.deleteName.focus();
    }, 0);
  } else {
    button.disabled = false;
  }
  elements.confirmBackdrop.hidden = false;
}

// Stray blanks around the typed text are forgiven; the name itself is compared as the agent
// holds it, letter case included.
function deleteNameMatches() {
  const instance = state.confirmation?.instance;
  return !!instance && elements.deleteName.value.trim() === String(instance.display_name ?? '');
}

export async function submitConfirmDialog() {
  const confirmation = state.confirmation;
  if (!confirmation) return;
  const { action, instance } = confirmation;
  if (isBusy(instance.instance_id)) return;
  if (action === 'delete' && !deleteNameMatches()) return;
  closeConfirmDialog();
  await runLifecycle(action, instance);
}

export function isConfirmDialogOpen() {
  return !elements.confirmBackdrop.hidden;
}

export function closeConfirmDialog() {
  state.confirmation = null;
  elements.confirmBackdrop.hidden = true;
}

// The retry puts the board back into the initialising view at once; the agent's next snapshot
// replaces the console's own message key.
export async function retryInitialization() {
  if (state.snapshot.initializing || state.initializationInvocation) return;
  state.initializationInvocation = true;
  state.snapshot = {
    ...state.snapshot,
    initializing: true,
    initialization_progress: RETRY_PROGRESS,
    initialization_message: '',
    initialization_message_key: 'desktop.startup.retrying',
    initialization_error: null,
  };
  state.globalError = '';
  renderBoard();
  try {
    await invoke('retry_runtime_initialization');
  } catch (error) {
    errorToast(error);
  } finally {
    state.initializationInvocation = false;
  }
  await refreshSnapshot(true);
}

const submitOnEnter = (button, submit) => (event) => {
  if (event.key !== 'Enter' || event.isComposing) return;
  event.preventDefault();
  if (!button.disabled) submit();
};

export function wireBoard() {
  elements.retryRefresh.addEventListener('click', () => retryInitialization());
  elements.checkInstallation.addEventListener('click', () => retryInitialization());

  const menu = elements.rowMenu;
  menu.addEventListener('click', (event) => {
    const item = event.target.closest?.('[data-action]');
    if (item && !item.disabled && !item.hidden) runRowMenuAction(item.dataset.action);
  });
  menu.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    moveMenuFocus(event.key === 'ArrowDown' ? 1 : -1);
  });

  const name = elements.createName;
  name.addEventListener('input', (event) => {
    if (!event.isComposing) limitNameLength();
    applyNameRule();
  });
  name.addEventListener('compositionend', () => {
    limitNameLength();
    applyNameRule();
  });
  name.addEventListener('keydown', submitOnEnter(elements.confirmCreate, submitNameDialog));
  elements.confirmCreate.addEventListener('click', () => submitNameDialog());

  elements.deleteName.addEventListener('input', () => {
    elements.confirmOperation.disabled = !deleteNameMatches();
  });
  elements.deleteName.addEventListener('keydown', submitOnEnter(elements.confirmOperation, submitConfirmDialog));
  elements.confirmOperation.addEventListener('click', () => submitConfirmDialog());
}
