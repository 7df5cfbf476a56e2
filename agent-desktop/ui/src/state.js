// The page's one state record and its elements, both made once at start-up.

export function createConsoleState() {
  return {
    snapshot: {
      runtime_installed: true,
      instances: [],
      initializing: true,
      initialization_progress: 0,
      initialization_message: '',
      initialization_error: null,
    },
    loading: true,
    refreshing: false,
    creating: false,
    initializationInvocation: false,
    updateChecked: false,
    updating: false,
    globalError: '',
    busyIds: new Set(),
    focusId: null,
    menuId: null,
    editingInstance: null,
    confirmation: null,
    refreshTimer: null,
    toastTimer: null,
    windowResizeUnlisten: null,
    updateUnlisten: null,
    updateOffer: null,
    updateBytes: null,
    dismissedUpdateKey: null,
    fullUpdateReady: '',
  };
}

export const state = createConsoleState();

const IDS = [
  'instances-title', 'language-button', 'language-label', 'language-menu', 'version-button', 'version-label',
  'window-minimize', 'window-maximize', 'window-close', 'error-notice', 'error-message', 'retry-refresh',
  'setup-notice', 'check-installation', 'startup-progress', 'startup-message', 'startup-bar', 'startup-percent',
  'loading-rows', 'instance-rows', 'board-note', 'account-row-template', 'add-row-template', 'row-menu',
  'edit-menu', 'create-backdrop', 'create-title', 'create-description', 'create-name', 'confirm-create',
  'confirm-backdrop', 'confirm-title', 'confirm-detail', 'delete-field', 'delete-instance-name', 'delete-name',
  'confirm-operation', 'update-backdrop', 'update-title', 'update-detail', 'update-notes', 'update-status',
  'update-meter', 'update-bar', 'update-percent', 'update-manual', 'update-manual-text', 'update-manual-open',
  'update-manual-pick', 'update-later', 'update-apply', 'toast', 'toast-icon', 'toast-message',
];

const camel = (id) => id.replace(/-([a-z])/g, (_, letter) => letter.toUpperCase());

// Elements by the camel-cased id ("version-button" is `elements.versionButton`).
export const elements = {};

export function lookUpElements() {
  for (const id of IDS) elements[camel(id)] = document.getElementById(id);
  elements.root = document.documentElement;
  elements.board = document.querySelector('.board');
  elements.titlebar = document.querySelector('.titlebar');
  elements.maximizeIcon = elements.windowMaximize.querySelector('.maximize-icon');
  elements.restoreIcon = elements.windowMaximize.querySelector('.restore-icon');
  elements.toastClose = elements.toast.querySelector('.toast-close');
}
