// The update flow's entry points that the page frame calls: the version label, the update check,
// the progress events and the dialog's closing.
import { invoke } from './bridge.js';
import { translate } from './text.js';
import { elements, state } from './state.js';

export async function loadVersionLabel() {
  try {
    const view = await invoke('runtime_version');
    elements.versionLabel.textContent = String(view?.display_version ?? '');
  } catch {
    elements.versionLabel.textContent = translate('desktop.version.label');
  }
}

// The offer and its dialog follow; for now a check asks nothing.
export async function checkForUpdate(manual) {
  void manual;
}

export function handleUpdateProgress(event) {
  void event;
}

export function isUpdateDialogOpen() {
  return !elements.updateBackdrop.hidden;
}

export function closeUpdateDialog(force = false) {
  if (state.updating && !force) return;
  elements.updateBackdrop.hidden = true;
}
