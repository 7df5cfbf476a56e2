// Toasts and the placement of the fixed-position menus.
import { setIcon } from './icons.js';
import { elements, state } from './state.js';

export const TOAST_TIME_MS = 5000;
const EDGE = 8;
const GAP = 4;

export function showToast(text, kind = 'success') {
  const { toast, toastIcon, toastMessage } = elements;
  toastMessage.textContent = text;
  setIcon(toastIcon, kind === 'error' ? 'warning-circle' : 'check-circle');
  toast.className = `toast ${kind}`;
  toast.hidden = false;
  clearTimeout(state.toastTimer);
  state.toastTimer = setTimeout(hideToast, TOAST_TIME_MS);
}

export function hideToast() {
  clearTimeout(state.toastTimer);
  state.toastTimer = null;
  elements.toast.hidden = true;
}

function viewport() {
  return { width: window.innerWidth, height: window.innerHeight };
}

// Under the anchor, right edges aligned; above it when there is no room below.
export function placeMenu(menu, anchor) {
  const box = anchor.getBoundingClientRect();
  const { width, height } = menu.getBoundingClientRect();
  const view = viewport();
  const left = Math.max(EDGE, Math.min(box.right - width, view.width - width - EDGE));
  let top = box.bottom + GAP;
  if (top + height > view.height - EDGE) top = Math.max(EDGE, box.top - height - GAP);
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
}

export function placeAtPoint(menu, x, y) {
  const { width, height } = menu.getBoundingClientRect();
  const view = viewport();
  menu.style.left = `${Math.max(EDGE, Math.min(x, view.width - width - EDGE))}px`;
  menu.style.top = `${Math.max(EDGE, Math.min(y, view.height - height - EDGE))}px`;
}

export function hasSelectionInside(element) {
  const selection = window.getSelection();
  return !!selection && selection.rangeCount > 0 && !selection.isCollapsed && element.contains(selection.anchorNode);
}
