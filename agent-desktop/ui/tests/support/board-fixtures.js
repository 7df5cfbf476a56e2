// Small agents for the board and update tests: instance views, snapshots and what the page shows.

export const view = (id, name, phase = 'stopped', extra = {}) => ({
  instance_id: id, display_name: name, phase, desired_running: phase === 'running',
  files_dir: `/home/an/Vandrelix/${id}`, default_files_dir: '/home/an/Vandrelix/default',
  files_dir_unavailable: false, last_error: null, ...extra,
});

export const snapshot = (instances, extra = {}) => ({
  runtime_installed: true, runtime_version: '1.0.0', instances, initializing: false,
  initialization_progress: 100, initialization_message: '', initialization_error: null, ...extra,
});

export const agentError = (key, params) => `zarn-msg:${JSON.stringify(params ? { key, params } : { key })}`;

export const currentOffer = {
  kind: 'current', current_version: '1.0.0', display_version: '1.0.0', release_notes: '', force_update: false,
  notice: '', installable: false, download_size: null, manual_download: false,
};

// What the board shows, in plain values.
export function boardView(page) {
  const { $ } = page;
  const shown = (selector) => !$(selector).hidden;
  return {
    title: $('#instances-title').textContent,
    loading: shown('#loading-rows'),
    list: shown('#instance-rows'),
    note: shown('#board-note'),
    startup: shown('#startup-progress')
      ? { message: $('#startup-message').textContent, percent: $('#startup-percent').textContent, bar: $('#startup-bar').value }
      : null,
    setup: shown('#setup-notice'),
    error: shown('#error-notice') ? $('#error-message').textContent : null,
    rows: [...page.document.querySelectorAll('#instance-rows [data-instance-id]')].map((row) => {
      const part = (selector) => row.querySelector(selector);
      const error = part('.row-error');
      return {
        id: row.dataset.instanceId,
        name: part('.row-name').textContent,
        tone: row.dataset.tone,
        working: row.classList.contains('is-working') && row.getAttribute('aria-busy') === 'true',
        state: part('.row-state').textContent,
        hint: part('.row-state').title,
        path: part('.row-path-text').textContent,
        pathDisabled: part('.row-path').disabled,
        error: error.hidden ? null : error.textContent,
        enter: part('.row-enter-label').textContent,
        enterDisabled: part('.row-enter').disabled,
      };
    }),
    addDisabled: page.$('#instance-rows .row-add')?.disabled ?? null,
  };
}

// Only the keys the expectation names.
export function pick(actual, expected) {
  return Object.fromEntries(Object.keys(expected).map((key) => [key, actual[key]]));
}
