// The update flow: the version label, the update check (once silently, and from the version
// button), the offer in the update dialog, the patch road, the full road (download, then install),
// the browser-download section and the progress events.
import { refreshSnapshot, setBusyAll } from './board.js';
import { invoke } from './bridge.js';
import { showToast } from './popups.js';
import { errorText, translate } from './text.js';
import { elements, state } from './state.js';

const GIB = 1024 * 1024 * 1024;
const MIB = 1024 * 1024;
const KIB = 1024;
// An install of these fails again at every press until the installer is downloaded anew.
const PACKAGE_GONE_KEYS = ['agent.update.invalidPackage', 'agent.update.fullNotDownloaded'];
const NO_FALLBACK_KEYS = ['agent.update.restartManually', 'agent.update.busy'];

export async function loadVersionLabel() {
  try {
    const view = await invoke('runtime_version');
    elements.versionLabel.textContent = String(view?.display_version ?? '');
  } catch {
    elements.versionLabel.textContent = translate('desktop.version.label');
  }
}

const hasUpdate = (offer) => offer?.kind === 'patch' || offer?.kind === 'full';

export function updateDismissKey(offer) {
  if (offer?.kind === 'notice') return `notice:${offer.release_notes ?? ''}`;
  return `${offer?.kind ?? ''}:${offer?.display_version ?? ''}`;
}

export function isInstallableOffer(offer) {
  return offer?.kind === 'patch' || (offer?.kind === 'full' && offer.installable === true);
}

export async function checkForUpdate(manual) {
  if (state.updating) return;
  const button = elements.versionButton;
  button.disabled = true;
  try {
    const offer = await invoke('check_runtime_update_status');
    if (!offer || typeof offer !== 'object') throw '';
    state.updateOffer = offer;
    if (offer.current_version) elements.versionLabel.textContent = String(offer.current_version);
    button.classList.toggle('has-update', hasUpdate(offer));
    syncVersionTooltip();
    if (!manual && state.dismissedUpdateKey === updateDismissKey(offer)) return;
    if (hasUpdate(offer) || (offer.kind === 'notice' && offer.release_notes) || manual) openUpdateDialog();
    else if (offer.notice) showToast(String(offer.notice));
  } catch (error) {
    if (manual) showToast(errorText(error), 'error');
  } finally {
    if (!state.updating) button.disabled = false;
  }
}

// Also run after every applied locale: texts already in the dialog stay as they are.
export function syncVersionTooltip() {
  const offer = state.updateOffer;
  if (!offer) return;
  elements.versionButton.title = hasUpdate(offer)
    ? translate('desktop.version.available', { version: offer.display_version ?? '' })
    : translate('desktop.version.check');
}

function showStatus(text) {
  elements.updateStatus.textContent = text;
  elements.updateStatus.hidden = false;
}

function setText(element, text) {
  element.textContent = text;
  element.hidden = text === '';
}

function fullOfferDetail(offer) {
  if (!isInstallableOffer(offer)) return translate('desktop.update.fullDetail');
  const size = Number(offer.download_size);
  return offer.download_size != null && size > 0
    ? translate('desktop.update.fullInstallDetailSized', { size: formatPackageSize(size) })
    : translate('desktop.update.fullInstallDetail');
}

// The download answers the version of its own check, which is not the held offer's when the
// server moved on in between: the offer the download was made for counts as ready as well.
function isFullReady(offer) {
  if (!offer) return false;
  return (state.fullUpdateReady !== '' && state.fullUpdateReady === offer.display_version)
    || (state.fullUpdateReadyKey !== '' && state.fullUpdateReadyKey === updateDismissKey(offer));
}

function forgetDownloadedPackage() {
  state.fullUpdateReady = '';
  state.fullUpdateReadyKey = '';
}

export function openUpdateDialog() {
  const offer = state.updateOffer ?? {};
  const version = offer.display_version ?? '';
  const installable = isInstallableOffer(offer);
  let title;
  let detail;
  let laterShown;
  let applyKey;
  if (offer.kind === 'notice') {
    [title, detail, laterShown, applyKey] = [translate('desktop.update.noticeTitle'), '', false, 'desktop.update.gotIt'];
  } else if (offer.kind === 'patch') {
    [title, detail, laterShown, applyKey] = [translate('desktop.update.newVersion', { version }),
      translate('desktop.update.patchDetail'), true, 'desktop.update.apply'];
  } else if (offer.kind === 'full') {
    [title, detail, laterShown, applyKey] = [translate('desktop.update.newVersion', { version }),
      fullOfferDetail(offer), installable, installable ? 'desktop.update.download' : 'desktop.update.gotIt'];
  } else {
    [title, detail, laterShown, applyKey] = [translate('desktop.update.latest'),
      offer.notice ? String(offer.notice) : translate('desktop.update.latestDetail'), false, 'desktop.update.gotIt'];
  }
  elements.updateTitle.textContent = title;
  setText(elements.updateDetail, detail);
  setText(elements.updateNotes, offer.release_notes ? String(offer.release_notes) : '');
  setText(elements.updateStatus, '');
  elements.updateMeter.hidden = true;
  hideManualDownload();
  elements.updateLater.hidden = !laterShown;
  elements.updateLater.disabled = false;
  elements.updateApply.textContent = translate(applyKey);
  elements.updateApply.hidden = false;
  elements.updateApply.disabled = false;
  elements.updateBackdrop.hidden = false;
  if (offer.kind === 'full' && installable && isFullReady(offer)) showFullUpdateReady();
}

export function isUpdateDialogOpen() {
  return !elements.updateBackdrop.hidden;
}

export function closeUpdateDialog(force = false) {
  if (state.updating && !force) return;
  const offer = state.updateOffer;
  if (!force && offer && (hasUpdate(offer) || offer.kind === 'notice')) state.dismissedUpdateKey = updateDismissKey(offer);
  elements.updateBackdrop.hidden = true;
}

function setUpdateButtons(enabled, buttons) {
  for (const button of buttons) button.disabled = !enabled;
}

function instanceIds() {
  const list = Array.isArray(state.snapshot.instances) ? state.snapshot.instances : [];
  return list.map((view) => view.instance_id);
}

// A patch is in place: the dialog closes by force and the version button is a plain check again.
function finishPatch(view) {
  const version = String(view?.display_version ?? '');
  elements.versionLabel.textContent = version;
  elements.versionButton.classList.remove('has-update');
  elements.versionButton.title = translate('desktop.version.check');
  state.dismissedUpdateKey = null;
  state.updating = false;
  closeUpdateDialog(true);
  showToast(translate('desktop.update.done', { version }));
}

export async function applyUpdate() {
  const offer = state.updateOffer;
  if (!isInstallableOffer(offer)) {
    closeUpdateDialog();
    return;
  }
  if (state.updating) return;
  if (offer.kind === 'full') {
    await runFullUpdate(offer);
    return;
  }
  const { versionButton, updateApply, updateLater } = elements;
  state.updating = true;
  setUpdateButtons(false, [versionButton, updateApply, updateLater]);
  showStatus(translate('desktop.update.preparing'));
  showUpdateProgress(0);
  // Every instance is marked busy, which also pauses polling while the runtime restarts; the
  // marks taken here are the ones given back.
  const marked = instanceIds();
  setBusyAll(marked, true);
  try {
    finishPatch(await invoke('apply_runtime_update'));
    await refreshSnapshot(true);
  } catch (error) {
    showStatus(errorText(error));
    updateApply.disabled = false;
    updateApply.textContent = translate('desktop.update.retry');
    updateLater.disabled = false;
    if (allowsManualFallback(error)) showManualDownload(offer);
    await refreshSnapshot(true);
  } finally {
    state.updating = false;
    versionButton.disabled = false;
    setBusyAll(marked, false);
  }
}

async function runFullUpdate(offer) {
  const { versionButton, updateApply, updateLater } = elements;
  const ready = isFullReady(offer);
  state.updating = true;
  setUpdateButtons(false, [versionButton, updateApply, updateLater]);
  showStatus(translate('desktop.update.preparing'));
  if (!ready) showUpdateProgress(0);
  try {
    if (ready) {
      // The program stops its instances, starts the installer and exits: the dialog stays as it is.
      await invoke('install_full_update');
      return;
    }
    const version = await invoke('download_full_update_package');
    state.fullUpdateReady = String(version ?? '');
    state.fullUpdateReadyKey = updateDismissKey(offer);
    state.updating = false;
    versionButton.disabled = false;
    showFullUpdateReady();
  } catch (error) {
    state.updating = false;
    const packageGone = ready && PACKAGE_GONE_KEYS.some((key) => errorNamesKey(error, key));
    if (packageGone) forgetDownloadedPackage();
    const stillReady = ready && !packageGone;
    showStatus(errorText(error));
    updateApply.disabled = false;
    updateApply.textContent = translate(stillReady ? 'desktop.update.install' : 'desktop.update.retry');
    updateLater.disabled = false;
    versionButton.disabled = false;
    if (!stillReady && allowsManualFallback(error)) showManualDownload(offer);
    // The install may have stopped and restarted instances.
    if (ready) await refreshSnapshot(true);
  }
}

function showFullUpdateReady() {
  const mac = elements.root.dataset.platform === 'macos';
  showStatus(translate(mac ? 'desktop.update.fullReadyMac' : 'desktop.update.fullReadyWindows'));
  elements.updateMeter.hidden = true;
  elements.updateApply.textContent = translate('desktop.update.install');
  elements.updateApply.disabled = false;
  elements.updateLater.disabled = false;
}

// The key as it stands inside the JSON of an agent error, quotes included, so that a longer key
// that begins with the same text does not count.
function errorNamesKey(error, key) {
  const text = typeof error?.message === 'string' ? error.message : String(error ?? '');
  return text.includes(`"${key}"`);
}

export function allowsManualFallback(error) {
  return !NO_FALLBACK_KEYS.some((key) => errorNamesKey(error, key));
}

function showManualDownload(offer) {
  if (!offer?.manual_download || !hasUpdate(offer)) return;
  const patch = offer.kind === 'patch';
  let key = 'desktop.update.manualPatchHint';
  if (!patch) key = elements.root.dataset.platform === 'macos' ? 'desktop.update.manualFullMac' : 'desktop.update.manualFullWindows';
  elements.updateManualText.textContent = translate(key);
  elements.updateManualPick.hidden = !patch;
  elements.updateManual.hidden = false;
}

function hideManualDownload() {
  elements.updateManual.hidden = true;
}

export async function openDownloadLink() {
  const offer = state.updateOffer;
  if (!hasUpdate(offer)) return;
  try {
    await invoke('open_update_download_link', { kind: offer.kind });
  } catch (error) {
    showToast(errorText(error), 'error');
  }
}

export async function installLocalPatch() {
  if (state.updating) return;
  const { versionButton, updateApply, updateLater, updateManualPick } = elements;
  const buttons = [versionButton, updateApply, updateLater, updateManualPick];
  state.updating = true;
  setUpdateButtons(false, buttons);
  elements.updateMeter.hidden = true;
  const marked = instanceIds();
  setBusyAll(marked, true);
  try {
    const view = await invoke('install_runtime_patch_from_file');
    // None: the user closed the file dialog.
    if (view) finishPatch(view);
  } catch (error) {
    showStatus(errorText(error));
  } finally {
    state.updating = false;
    setUpdateButtons(true, buttons);
    setBusyAll(marked, false);
    await refreshSnapshot(true);
  }
}

// Progress.

export function showUpdateProgress(percent, received, total) {
  const p = Math.min(100, Math.max(0, Math.round(Number(percent))));
  if (Number.isFinite(received) && Number.isFinite(total) && total > 0) {
    state.updateBytes = { received, total };
  } else if (p === 0) {
    state.updateBytes = null;
  } else if (p === 100 && state.updateBytes) {
    state.updateBytes = { received: state.updateBytes.total, total: state.updateBytes.total };
  }
  elements.updateMeter.hidden = false;
  elements.updateBar.value = p;
  elements.updateBar.textContent = `${p}%`;
  const bytes = state.updateBytes;
  elements.updatePercent.textContent = bytes
    ? `${p}% \u00b7 ${formatByteCount(bytes.received)} / ${formatByteCount(bytes.total)}`
    : `${p}%`;
}

// Runs whether the dialog is open or not, so that a reopened dialog shows where the update stands.
export function handleUpdateProgress(event) {
  const payload = event?.payload ?? {};
  if (payload.message) showStatus(errorText(payload.message));
  if (payload.percent == null) return;
  const percent = Number(payload.percent);
  if (Number.isFinite(percent)) showUpdateProgress(percent, payload.received, payload.total);
}

// Sizes use "." whatever the locale; halves round up.

export function formatPackageSize(bytes) {
  const value = Number(bytes);
  if (value >= GIB) return `${(value / GIB).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(value / MIB))} MB`;
}

export function formatByteCount(bytes) {
  const value = Number(bytes);
  if (value >= GIB) return `${(value / GIB).toFixed(2)} GB`;
  if (value >= MIB) return `${(value / MIB).toFixed(1)} MB`;
  return `${Math.round(value / KIB)} KB`;
}

export function wireUpdate() {
  elements.updateApply.addEventListener('click', () => applyUpdate());
  elements.updateLater.addEventListener('click', () => closeUpdateDialog());
  elements.updateManualOpen.addEventListener('click', () => openDownloadLink());
  elements.updateManualPick.addEventListener('click', () => installLocalPatch());
}
