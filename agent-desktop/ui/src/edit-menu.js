// The page's own edit menu, in place of the web view's context menu: cut, copy and paste for
// text fields, editable regions and selected text.
import { readShellClipboard } from './bridge.js';
import { placeAtPoint } from './popups.js';
import { elements } from './state.js';

const TEXT_FIELD = 'textarea, input:not([type]), input[type="text"], input[type="search"], input[type="url"], ' +
  'input[type="tel"], input[type="email"], input[type="password"]';
const EDITABLE = `${TEXT_FIELD}, [contenteditable="true"]`;

let context = null;
let closeOtherMenus = () => {};

const isTextField = (element) => element.matches(TEXT_FIELD);

export function captureEditContext(target) {
  const start = target instanceof Element ? target : target?.parentElement;
  let field = start?.closest(EDITABLE) ?? null;
  if (field && field.disabled) field = null;
  if (field && isTextField(field)) {
    let from = 0;
    let to = 0;
    try {
      from = field.selectionStart ?? 0;
      to = field.selectionEnd ?? from;
    } catch {
      // Fields without a text selection (email) report none.
    }
    return { field, text: field.value.slice(from, to), start: from, end: to, editable: !field.readOnly, range: null };
  }
  const selection = window.getSelection();
  const text = selection && !selection.isCollapsed ? selection.toString() : '';
  const range = field && selection && selection.rangeCount > 0 ? selection.getRangeAt(0).cloneRange() : null;
  return { field, text, start: 0, end: 0, editable: !!field, range };
}

export function openEditMenu(event) {
  const captured = captureEditContext(event.target);
  if (!captured.text && !captured.editable) {
    closeEditMenu();
    return;
  }
  context = captured;
  closeOtherMenus();
  const menu = elements.editMenu;
  const item = (name) => menu.querySelector(`[data-edit="${name}"]`);
  item('cut').hidden = !(captured.text && captured.editable && captured.field);
  item('copy').hidden = !captured.text;
  item('paste').hidden = !captured.editable;
  menu.hidden = false;
  placeAtPoint(menu, event.clientX, event.clientY);
}

export function closeEditMenu() {
  elements.editMenu.hidden = true;
  context = null;
}

export function isEditMenuOpen() {
  return !elements.editMenu.hidden;
}

export async function readClipboardText() {
  try {
    const text = await readShellClipboard();
    if (typeof text === 'string') return text;
  } catch {
    // The web view's own clipboard is the second road.
  }
  try {
    const text = await navigator.clipboard?.readText();
    if (typeof text === 'string') return text;
  } catch {
    // Refused without a user gesture in some engines.
  }
  return '';
}

export function insertIntoField(saved, text) {
  const field = saved.field;
  if (!field || !saved.editable || !field.isConnected) return;
  if (isTextField(field)) {
    field.focus();
    field.setRangeText(text, saved.start, saved.end, 'end');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return;
  }
  if (!saved.range) return;
  field.focus();
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(saved.range);
  document.execCommand('insertText', false, text);
}

export function copyThroughHiddenField(text) {
  const area = document.createElement('textarea');
  area.className = 'clipboard-field';
  area.readOnly = true;
  area.value = text;
  document.body.append(area);
  area.select();
  const copied = runCommand('copy');
  area.remove();
  return copied;
}

function runCommand(name) {
  try {
    return document.execCommand(name) === true;
  } catch {
    return false;
  }
}

async function runEditAction(action) {
  if (!context) return;
  const saved = { ...context };
  if (action === 'paste') {
    const text = await readClipboardText();
    closeEditMenu();
    if (text) insertIntoField(saved, text);
    return;
  }
  if (!runCommand(action) && saved.text) {
    copyThroughHiddenField(saved.text);
    if (action === 'cut') insertIntoField(saved, '');
  }
  closeEditMenu();
}

export function wireEditMenu({ closeOthers }) {
  closeOtherMenus = closeOthers;
  const menu = elements.editMenu;
  // The field keeps its focus and selection while an item is pressed.
  menu.addEventListener('mousedown', (event) => event.preventDefault());
  menu.addEventListener('click', (event) => {
    const item = event.target.closest('[data-edit]');
    if (item && !item.hidden) runEditAction(item.dataset.edit);
  });
  document.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    if (!menu.contains(event.target)) openEditMenu(event);
  });
  document.addEventListener('mousedown', (event) => {
    if (!menu.contains(event.target)) closeEditMenu();
  });
  elements.board.addEventListener('scroll', closeEditMenu);
  window.addEventListener('resize', closeEditMenu);
  window.addEventListener('blur', closeEditMenu);
}
