// The instance board in jsdom over the fake bridge: what each snapshot shows, refresh and
// polling, the actions on an instance, the row menu and the two dialogs.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { translate as t } from '../src/text.js';
import { loadConsole, settle } from './support/console-dom.js';
import { agentError, boardView, currentOffer, pick, snapshot, view } from './support/board-fixtures.js';

const two = () => snapshot([view('VX-1', 'An', 'running'), view('VX-2', 'Bình')]);

async function board(first, answers = {}) {
  return loadConsole({
    answers: { runtime_instances: { resolve: first }, check_runtime_update_status: { resolve: currentOffer }, ...answers },
  });
}

const count = (page, name) => page.calls('invoke').filter((c) => c === `invoke ${name}`).length;
const row = (page, id) => page.$(`#instance-rows [data-instance-id="${id}"]`);
const toast = (page) => (page.$('#toast').hidden ? null : [page.$('#toast').className, page.$('#toast-message').textContent]);
const key = (page, key, type = 'keydown', target = page.document.activeElement) =>
  target.dispatchEvent(new page.window.KeyboardEvent(type, { key, bubbles: true, cancelable: true }));
const type = (page, field, text, extra = {}) => {
  field.value = text;
  field.dispatchEvent(new page.window.InputEvent('input', { bubbles: true, ...extra }));
};

test('what the board shows for each snapshot', async () => {
  const preparing = t('desktop.title.preparing');
  const cases = [
    ['loading', { pending: true }, { title: preparing, loading: true, list: false, startup: null, error: null, setup: false }],
    ['initialising with a message', { resolve: snapshot([], { initializing: true, initialization_progress: 37.5, initialization_message: agentError('agent.init.checking') }) },
      { title: preparing, loading: false, list: false, startup: { message: t('agent.init.checking'), percent: '37.5%', bar: 37.5 } }],
    ['initialising past 100, no message', { resolve: snapshot([], { initializing: true, initialization_progress: 150 }) },
      { startup: { message: t('desktop.startup.preparing'), percent: '100%', bar: 100 } }],
    ['initialising without progress', { resolve: snapshot([], { initializing: true, initialization_progress: undefined }) },
      { startup: { message: t('desktop.startup.preparing'), percent: '0%', bar: 0 } }],
    ['first refresh fails', { reject: agentError('agent.operation.failed') },
      { title: preparing, loading: false, list: false, error: null, startup: { message: t('desktop.startup.preparing'), percent: '0%', bar: 0 } }],
    ['initialisation failed', { resolve: snapshot([view('VX-1', 'An')], { initialization_error: agentError('agent.startup.lowMemory') }) },
      { list: true, startup: null, error: t('agent.startup.lowMemory'), setup: false }],
    ['no runtime', { resolve: snapshot([view('VX-1', 'An')], { runtime_installed: false }) },
      { setup: true, error: null, addDisabled: true }],
    ['no instances', { resolve: snapshot([]) }, { title: t('desktop.title.empty'), rows: [], note: false, addDisabled: false }],
    ['all stopped', { resolve: snapshot([view('VX-1', 'An'), view('VX-2', 'Bình', 'error')]) },
      { title: t('desktop.title.allStopped', { total: 2 }), note: true }],
    ['one running', { resolve: two() }, { title: t('desktop.title.running', { total: 2, running: 1 }) }],
  ];
  for (const [name, answer, expected] of cases) {
    const page = await loadConsole({ answers: { runtime_instances: answer } });
    assert.deepEqual(pick(boardView(page), expected), expected, name);
    page.close();
  }
});

test('a first refresh that fails keeps polling at the start-up pace', async () => {
  const page = await board(null, { runtime_instances: { reject: 'boom' } });
  assert.deepEqual(page.clock.pending(), [600]);
  await page.clock.advance(600);
  assert.equal(count(page, 'runtime_instances'), 2);
  assert.deepEqual(page.clock.pending(), [600]);
  page.close();
});

test('rows: phase table, busy, working and the error line', async () => {
  const stopped = { tone: 'idle', state: t('desktop.phase.stopped.label'), hint: t('desktop.phase.stopped.hint') };
  const cases = [
    ['unknown phase', view('VX-1', 'An', 'hibernating'), { ...stopped, enter: t('desktop.row.startAndEnter'), enterDisabled: false, working: false }],
    ['running', view('VX-1', 'An', 'running'), { tone: 'ok', state: t('desktop.phase.running.label'), enter: t('desktop.row.enter'), enterDisabled: false }],
    ['starting', view('VX-1', 'An', 'starting'), { tone: 'working', working: true, state: t('desktop.phase.starting.label'), enter: t('desktop.row.startAndEnter'), enterDisabled: true }],
    ['error', view('VX-1', 'An', 'error', { last_error: agentError('agent.startup.alreadyRunning') }), { tone: 'bad', error: t('agent.startup.alreadyRunning') }],
    ['last error wins over the fallback folder', view('VX-1', 'An', 'stopped', { last_error: 'plain words', files_dir_unavailable: true }), { error: 'plain words' }],
    ['raw error', view('VX-1', 'An', 'stopped', { last_error: 'java.net.BindException at 63181' }), { error: t('desktop.error.generic') }],
    ['fallback folder', view('VX-1', 'An', 'running', { files_dir_unavailable: true }),
      { error: t('desktop.row.filesDirFallback', { path: '/home/an/Vandrelix/default' }) }],
    ['error hidden while working', view('VX-1', 'An', 'stopping', { last_error: 'plain words' }), { error: null }],
    ['no files folder', view('VX-1', 'An', 'stopped', { files_dir: '' }), { path: t('desktop.row.noFilesDir'), pathDisabled: true }],
  ];
  for (const [name, instance, expected] of cases) {
    const page = await board(snapshot([instance]));
    assert.deepEqual(pick(boardView(page).rows[0], expected), expected, name);
    page.close();
  }
});

test('names and texts from the agent go in as text, never as markup', async () => {
  const name = '<img src=x onerror="window.hit=1">';
  const page = await board(snapshot([view('VX-1', name, 'stopped', { last_error: '<b>lỗi</b>' })]));
  assert.equal(row(page, 'VX-1').querySelector('.row-name').textContent, name);
  assert.equal(page.document.querySelectorAll('#instance-rows img, #instance-rows b').length, 0);
  page.close();
});

test('a busy instance shows processing and a disabled enter button; polling pauses and re-arms', async () => {
  const page = await board(two(), { open_runtime_instance: { hold: true } });
  row(page, 'VX-1').querySelector('.row-enter').click();
  await settle();
  assert.deepEqual(pick(boardView(page).rows[0], { tone: 1, working: 1, state: 1, enter: 1, enterDisabled: 1 }), {
    tone: 'working', working: true, state: t('desktop.phase.processing'), enter: t('desktop.row.preparing'), enterDisabled: true,
  });
  // Working instances refuse a second action.
  row(page, 'VX-1').querySelector('.row-enter').disabled = false;
  row(page, 'VX-1').querySelector('.row-enter').click();
  assert.equal(count(page, 'open_runtime_instance'), 1);

  const before = count(page, 'runtime_instances');
  await page.clock.advance(4000);
  assert.equal(count(page, 'runtime_instances'), before, 'a busy tick calls nothing');
  assert.deepEqual(page.clock.pending(), [4000], 'and arms again');
  page.bridge.release('open_runtime_instance', null);
  await settle();
  assert.equal(count(page, 'runtime_instances'), before + 1, 'the action refreshes');
  assert.equal(boardView(page).rows[0].enterDisabled, false);
  page.close();
});

test('polling: nothing while hidden, the interval chosen at arming, one silent check', async () => {
  const page = await board(null, { runtime_instances: { hold: true } });
  assert.deepEqual([...page.bridge.heldNames()], ['runtime_instances']);
  assert.deepEqual(page.clock.pending(), []);
  page.bridge.release('runtime_instances', snapshot([], { initializing: true, initialization_progress: 20 }));
  await settle();
  assert.deepEqual(page.clock.pending(), [600]);
  assert.equal(count(page, 'check_runtime_update_status'), 0, 'no check while initialising');

  await page.clock.advance(600);
  assert.equal(count(page, 'runtime_instances'), 2);
  assert.deepEqual(page.clock.pending(), [], 'the tick waits for its refresh before arming again');
  page.bridge.answers.runtime_instances = { resolve: snapshot([]) };
  page.bridge.release('runtime_instances', snapshot([]));
  await settle();
  assert.equal(count(page, 'check_runtime_update_status'), 1, 'the first initialised refresh checks');
  assert.deepEqual(page.clock.pending(), [4000]);

  Object.defineProperty(page.document, 'visibilityState', { value: 'hidden', configurable: true });
  await page.clock.advance(4000);
  assert.equal(count(page, 'runtime_instances'), 2, 'a hidden tick calls nothing');
  assert.deepEqual(page.clock.pending(), [4000]);
  Object.defineProperty(page.document, 'visibilityState', { value: 'visible', configurable: true });
  await page.clock.advance(8000);
  assert.equal(count(page, 'runtime_instances'), 4);
  assert.equal(count(page, 'check_runtime_update_status'), 1, 'the silent check runs once');
  page.close();
});

test('a refresh asked while one is in flight makes no call', async () => {
  const page = await board(snapshot([view('VX-1', 'An')], { initialization_error: 'plain failure' }));
  page.bridge.answers.runtime_instances = { hold: true };
  page.bridge.answers.retry_runtime_initialization = { resolve: null };
  await page.clock.advance(4000);
  assert.equal(count(page, 'runtime_instances'), 2);
  page.$('#retry-refresh').click();
  await settle();
  assert.equal(count(page, 'retry_runtime_initialization'), 1);
  assert.equal(count(page, 'runtime_instances'), 2, 'the retry\'s refresh was dropped');
  page.close();
});

// [name, answers, act(page), command, arguments, toast, refreshes]
const ACTIONS = [
  ['enter', {}, (p) => row(p, 'VX-1').querySelector('.row-enter').click(), 'open_runtime_instance', { instanceId: 'VX-1' }, null, true],
  ['double click', {}, (p) => row(p, 'VX-2').dispatchEvent(new p.window.MouseEvent('dblclick', { bubbles: true })),
    'open_runtime_instance', { instanceId: 'VX-2' }, null, true],
  ['open fails', { open_runtime_instance: { reject: agentError('agent.instance.pageNotReady') } },
    (p) => row(p, 'VX-1').querySelector('.row-enter').click(), 'open_runtime_instance', { instanceId: 'VX-1' },
    ['toast error', t('agent.instance.pageNotReady')], true],
  ['start', { start_runtime_instance: { resolve: view('VX-2', 'Tên mới', 'starting') } }, (p) => menu(p, 'VX-2', 'start'),
    'start_runtime_instance', { instanceId: 'VX-2' }, ['toast success', t('desktop.toast.started', { name: 'Bình' })], true],
  ['restart', {}, (p) => { menu(p, 'VX-1', 'restart'); p.$('#confirm-operation').click(); },
    'restart_runtime_instance', { instanceId: 'VX-1' }, ['toast success', t('desktop.toast.restarted', { name: 'An' })], true],
  ['stop', {}, (p) => { menu(p, 'VX-1', 'stop'); p.$('#confirm-operation').click(); },
    'stop_runtime_instance', { instanceId: 'VX-1' }, ['toast success', t('desktop.toast.stopped', { name: 'An' })], true],
  ['stop fails', { stop_runtime_instance: { reject: agentError('agent.instance.notFound', { name: 'An' }) } },
    (p) => { menu(p, 'VX-1', 'stop'); p.$('#confirm-operation').click(); }, 'stop_runtime_instance', { instanceId: 'VX-1' },
    ['toast error', t('agent.instance.notFound', { name: 'An' })], true],
  ['delete', {}, (p) => { menu(p, 'VX-2', 'delete'); type(p, p.$('#delete-name'), ' Bình '); key(p, 'Enter', 'keydown', p.$('#delete-name')); },
    'delete_runtime_instance', { instanceId: 'VX-2' }, ['toast success', t('desktop.toast.deleted', { name: 'Bình' })], true],
  ['path button', {}, (p) => row(p, 'VX-1').querySelector('.row-path').click(), 'open_instance_files_dir', { instanceId: 'VX-1' }, null, false],
  ['menu folder fails', { open_instance_files_dir: { reject: agentError('agent.file.folderNotFound') } }, (p) => menu(p, 'VX-1', 'folder'),
    'open_instance_files_dir', { instanceId: 'VX-1' }, ['toast error', t('agent.file.folderNotFound')], false],
  ['change folder cancelled', { change_instance_files_dir: { resolve: null } }, (p) => menu(p, 'VX-1', 'change-folder'),
    'change_instance_files_dir', { instanceId: 'VX-1' }, null, false],
  ['change folder, running', { change_instance_files_dir: { resolve: view('VX-1', 'An', 'running') } }, (p) => menu(p, 'VX-1', 'change-folder'),
    'change_instance_files_dir', { instanceId: 'VX-1' }, ['toast success', t('desktop.toast.folderChanged')], true],
  ['change folder, stopped', { change_instance_files_dir: { resolve: view('VX-2', 'Bình') } }, (p) => menu(p, 'VX-2', 'change-folder'),
    'change_instance_files_dir', { instanceId: 'VX-2' }, ['toast success', t('desktop.toast.folderChangedNextStart')], true],
  ['change folder fails', { change_instance_files_dir: { reject: agentError('agent.instance.filesDirInUse', { name: 'Bình' }) } },
    (p) => menu(p, 'VX-1', 'change-folder'), 'change_instance_files_dir', { instanceId: 'VX-1' },
    ['toast error', t('agent.instance.filesDirInUse', { name: 'Bình' })], false],
  ['create unnamed', { create_runtime_instance: { resolve: view('VX-3', 'VX-3') } }, (p) => { p.$('.row-add').click(); p.$('#confirm-create').click(); },
    'create_runtime_instance', { displayName: null }, ['toast success', t('desktop.toast.created', { name: 'VX-3' })], true],
  ['create named', { create_runtime_instance: { resolve: view('VX-3', 'Chi') } },
    (p) => { p.$('.row-add').click(); type(p, p.$('#create-name'), '  Chi  '); key(p, 'Enter', 'keydown', p.$('#create-name')); },
    'create_runtime_instance', { displayName: 'Chi' }, ['toast success', t('desktop.toast.created', { name: 'Chi' })], true],
  ['rename', { rename_runtime_instance: { resolve: view('VX-2', 'Bảo') } },
    (p) => { menu(p, 'VX-2', 'rename'); type(p, p.$('#create-name'), ' Bảo '); p.$('#confirm-create').click(); },
    'rename_runtime_instance', { instanceId: 'VX-2', displayName: 'Bảo' }, ['toast success', t('desktop.toast.renamed')], true],
];

function menu(page, id, action) {
  row(page, id).querySelector('.row-more').click();
  page.$(`#row-menu [data-action="${action}"]`).click();
}

test('actions: command, arguments, toast and refresh', async () => {
  for (const [name, answers, act, command, args, toastShown, refreshes] of ACTIONS) {
    const page = await board(two(), { start_runtime_instance: { resolve: view('VX-2', 'Bình', 'starting') },
      restart_runtime_instance: { resolve: view('VX-1', 'An', 'running') }, stop_runtime_instance: { resolve: view('VX-1', 'An') },
      delete_runtime_instance: { resolve: null }, open_runtime_instance: { resolve: null }, open_instance_files_dir: { resolve: null }, ...answers });
    const before = count(page, 'runtime_instances');
    act(page);
    await settle();
    await page.clock.advance(0);
    assert.deepEqual(page.argsOf(command), args, name);
    assert.equal(count(page, command), 1, name);
    assert.deepEqual(toast(page), toastShown, name);
    assert.equal(count(page, 'runtime_instances') - before, refreshes ? 1 : 0, `${name}: refresh`);
    assert.equal(page.$('#confirm-backdrop').hidden && page.$('#create-backdrop').hidden, true, `${name}: dialogs closed`);
    assert.deepEqual(boardView(page).rows.map((r) => r.working), [false, false], `${name}: marks given back`);
    page.close();
  }
});

test('a created account\'s enter button takes the focus and is scrolled to', async () => {
  const created = view('VX-3', 'Chi');
  const page = await board(two(), { create_runtime_instance: { resolve: created } });
  page.$('.row-add').click();
  page.bridge.answers.runtime_instances = { resolve: snapshot([...two().instances, created]) };
  page.$('#confirm-create').click();
  await settle();
  assert.equal(page.document.activeElement, row(page, 'VX-3').querySelector('.row-enter'));
  assert.deepEqual(page.window.__scrolled, [row(page, 'VX-3')]);
  // Later renders keep the focus where it is and scroll nothing.
  await page.clock.advance(4000);
  assert.equal(page.document.activeElement, row(page, 'VX-3').querySelector('.row-enter'));
  assert.equal(page.window.__scrolled.length, 1);
  page.close();
});

test('focus stays on the same control of the same row across renders, or falls back to enter', async () => {
  const page = await board(two(), { start_runtime_instance: { hold: true } });
  row(page, 'VX-2').querySelector('.row-path').focus();
  await page.clock.advance(4000);
  assert.equal(page.document.activeElement, row(page, 'VX-2').querySelector('.row-path'));
  page.bridge.answers.runtime_instances = { resolve: snapshot([view('VX-1', 'An', 'running'), view('VX-2', 'Bình', 'stopped', { files_dir: '' })]) };
  await page.clock.advance(4000);
  assert.equal(page.document.activeElement, row(page, 'VX-2').querySelector('.row-enter'), 'the path button is disabled now');
  page.$('.row-add').focus();
  await page.clock.advance(4000);
  assert.equal(page.document.activeElement, page.$('.row-add'));
  page.close();
});

test('the name dialog: failure keeps it, one command at a time, rename needs a name, nothing without a runtime', async () => {
  const page = await board(two(), { create_runtime_instance: { hold: true } });
  page.$('.row-add').click();
  assert.equal(page.$('#create-title').textContent, t('desktop.nameDialog.addTitle'));
  assert.equal(page.$('#confirm-create').disabled, false, 'an empty name is allowed in add mode');
  type(page, page.$('#create-name'), 'Chi');
  page.$('#confirm-create').click();
  page.$('#confirm-create').click();
  key(page, 'Enter', 'keydown', page.$('#create-name'));
  assert.equal(count(page, 'create_runtime_instance'), 1);
  assert.equal(page.$('#confirm-create').textContent, t('desktop.nameDialog.creating'));
  assert.equal(page.$('#create-name').disabled, true);
  key(page, 'Escape', 'keydown', page.document);
  page.$('#create-backdrop .cancel-action').click();
  assert.equal(page.$('#create-backdrop').hidden, false, 'no closing while creating');
  page.bridge.fail('create_runtime_instance', agentError('agent.instance.limitReached'));
  await settle();
  assert.equal(page.$('#create-backdrop').hidden, false);
  assert.equal(page.$('#create-name').value, 'Chi');
  assert.equal(page.$('#create-name').disabled, false);
  assert.equal(page.$('#confirm-create').textContent, t('desktop.nameDialog.create'));
  assert.deepEqual(toast(page), ['toast error', t('agent.instance.limitReached')]);
  page.$('#create-backdrop .dialog-close').click();
  assert.equal(page.$('#create-backdrop').hidden, true);

  menu(page, 'VX-1', 'rename');
  await page.clock.advance(0);
  assert.equal(page.$('#create-title').textContent, t('desktop.nameDialog.renameTitle'));
  assert.equal(page.$('#create-name').value, 'An');
  assert.equal(page.document.activeElement, page.$('#create-name'));
  assert.deepEqual([page.$('#create-name').selectionStart, page.$('#create-name').selectionEnd], [0, 2]);
  type(page, page.$('#create-name'), '   ');
  assert.equal(page.$('#confirm-create').disabled, true);
  key(page, 'Enter', 'keydown', page.$('#create-name'));
  assert.equal(count(page, 'rename_runtime_instance'), 0);
  page.close();

  const bare = await board(snapshot([view('VX-1', 'An'), view('VX-2', 'Bình')], { runtime_installed: false }));
  bare.$('.row-add').disabled = false;
  bare.$('.row-add').click();
  menu(bare, 'VX-1', 'rename');
  assert.equal(bare.$('#create-backdrop').hidden, true);
  bare.close();
});

test('the name takes 48 characters as the agent counts them, cut only when composition ends', async () => {
  const page = await board(two());
  page.$('.row-add').click();
  const field = page.$('#create-name');
  assert.equal(field.hasAttribute('maxlength'), false, 'maxlength would count an emoji twice');
  const emoji = '😀'.repeat(50);
  type(page, field, emoji);
  assert.equal(Array.from(field.value).length, 48);
  assert.equal(field.value, '😀'.repeat(48));
  const long = 'Tiếng Việt '.repeat(5);
  type(page, field, long, { isComposing: true });
  assert.equal(field.value, long, 'left alone while composing');
  field.dispatchEvent(new page.window.CompositionEvent('compositionend', { bubbles: true, data: 't' }));
  assert.equal(field.value, Array.from(long).slice(0, 48).join(''));
  page.close();
});

test('delete asks for the exact name: letter case counts, blanks around it do not', async () => {
  const page = await board(two(), { delete_runtime_instance: { resolve: null } });
  menu(page, 'VX-2', 'delete');
  await page.clock.advance(0);
  assert.equal(page.$('#confirm-title').textContent, t('desktop.confirm.deleteTitle', { name: 'Bình' }));
  assert.equal(page.$('#delete-instance-name').textContent, 'Bình');
  assert.equal(page.$('#delete-instance-name').children.length, 0);
  assert.ok(page.$('#confirm-operation').classList.contains('danger'));
  assert.equal(page.document.activeElement, page.$('#delete-name'));
  const button = page.$('#confirm-operation');
  for (const [typed, enabled] of [['', false], ['bình', false], ['BÌNH', false], ['Bình', true], ['  Bình  ', true], ['Bìn', false]]) {
    type(page, page.$('#delete-name'), typed);
    assert.equal(button.disabled, !enabled, JSON.stringify(typed));
  }
  type(page, page.$('#delete-name'), 'bình');
  key(page, 'Enter', 'keydown', page.$('#delete-name'));
  button.disabled = false;
  button.click();
  assert.equal(count(page, 'delete_runtime_instance'), 0);
  page.close();
});

test('confirm dialogs for restart and stop, refused while the instance is busy', async () => {
  const page = await board(two(), { open_runtime_instance: { hold: true } });
  menu(page, 'VX-1', 'stop');
  assert.equal(page.$('#confirm-title').textContent, t('desktop.confirm.stopTitle', { name: 'An' }));
  assert.equal(page.$('#confirm-detail').textContent, t('desktop.confirm.stopDetail'));
  assert.equal(page.$('#delete-field').hidden, true);
  assert.ok(page.$('#confirm-operation').classList.contains('primary'));
  // An action that began meanwhile makes the instance busy.
  page.$('#confirm-backdrop').hidden = true;
  row(page, 'VX-1').querySelector('.row-enter').click();
  page.$('#confirm-backdrop').hidden = false;
  page.$('#confirm-operation').click();
  assert.equal(count(page, 'stop_runtime_instance'), 0);
  page.close();
});

test('row menu items per phase, busy and a single instance', async () => {
  const items = (page) => Object.fromEntries([...page.document.querySelectorAll('#row-menu [data-action]')].map((item) => [
    item.dataset.action, item.hidden ? 'hidden' : item.disabled ? 'off' : 'on']));
  const note = (page) => !page.$('#row-menu [data-note="delete"]').hidden;
  const cases = [
    ['running', two(), 'VX-1', { rename: 'on', folder: 'on', 'change-folder': 'on', start: 'hidden', restart: 'on', stop: 'on', delete: 'on' }, false],
    ['stopped', two(), 'VX-2', { rename: 'on', folder: 'on', 'change-folder': 'on', start: 'on', restart: 'hidden', stop: 'hidden', delete: 'on' }, false],
    ['starting without folder', snapshot([view('VX-1', 'An'), view('VX-2', 'Bình', 'starting', { files_dir: '' })]), 'VX-2',
      { rename: 'on', folder: 'off', 'change-folder': 'off', start: 'off', restart: 'hidden', stop: 'hidden', delete: 'off' }, false],
    ['single', snapshot([view('VX-1', 'An', 'running')]), 'VX-1',
      { rename: 'on', folder: 'on', 'change-folder': 'on', start: 'hidden', restart: 'on', stop: 'on', delete: 'off' }, true],
  ];
  for (const [name, first, id, expected, noteShown] of cases) {
    const page = await board(first);
    row(page, id).querySelector('.row-more').click();
    assert.deepEqual(items(page), expected, name);
    assert.equal(note(page), noteShown, name);
    page.close();
  }
  const page = await board(two(), { open_runtime_instance: { hold: true } });
  row(page, 'VX-1').querySelector('.row-enter').click();
  row(page, 'VX-1').querySelector('.row-more').click();
  assert.deepEqual(items(page), { rename: 'off', folder: 'on', 'change-folder': 'off', start: 'hidden', restart: 'off', stop: 'off', delete: 'off' }, 'busy');
  page.close();
});

test('row menu by keyboard: first reachable item, wrapping arrows, Escape returns the focus', async () => {
  const page = await board(snapshot([view('VX-1', 'An', 'running', { files_dir: '' })]));
  const more = row(page, 'VX-1').querySelector('.row-more');
  more.click();
  const focused = () => page.document.activeElement.dataset.action;
  assert.equal(more.getAttribute('aria-expanded'), 'true');
  assert.ok(more.classList.contains('is-open'));
  assert.equal(focused(), 'rename');
  const seen = [];
  for (let i = 0; i < 5; i += 1) {
    key(page, 'ArrowDown');
    seen.push(focused());
  }
  // folder (no files folder) and delete (one instance) are disabled, start hidden.
  assert.deepEqual(seen, ['change-folder', 'restart', 'stop', 'rename', 'change-folder']);
  key(page, 'ArrowUp');
  key(page, 'ArrowUp');
  assert.equal(focused(), 'stop');
  key(page, 'Escape', 'keydown', page.document);
  assert.equal(page.$('#row-menu').hidden, true);
  assert.equal(page.document.activeElement, row(page, 'VX-1').querySelector('.row-more'));
  assert.equal(row(page, 'VX-1').querySelector('.row-more').getAttribute('aria-expanded'), 'false');

  // The same "more" button closes it; a press outside closes it; it survives a re-render.
  more.click();
  await page.clock.advance(4000);
  assert.equal(page.$('#row-menu').hidden, false);
  assert.ok(row(page, 'VX-1').querySelector('.row-more').classList.contains('is-open'));
  row(page, 'VX-1').querySelector('.row-more').click();
  assert.equal(page.$('#row-menu').hidden, true);
  row(page, 'VX-1').querySelector('.row-more').click();
  page.$('.brand-name').dispatchEvent(new page.window.MouseEvent('mousedown', { bubbles: true }));
  assert.equal(page.$('#row-menu').hidden, true);
  // An instance gone from the snapshot takes its menu with it.
  row(page, 'VX-1').querySelector('.row-more').click();
  page.bridge.answers.runtime_instances = { resolve: snapshot([view('VX-2', 'Bình')]) };
  await page.clock.advance(4000);
  assert.equal(page.$('#row-menu').hidden, true);
  page.close();
});

test('retry: ignored while initialising, else back to the start-up panel at 8 % until the agent answers', async () => {
  const failed = snapshot([view('VX-1', 'An')], { initialization_error: agentError('agent.startup.lowMemory') });
  const page = await board(failed, { retry_runtime_initialization: { hold: true } });
  page.bridge.answers.runtime_instances = { resolve: snapshot([], { initializing: true, initialization_progress: 30 }) };
  row(page, 'VX-1').querySelector('.row-more').click();
  page.$('#retry-refresh').click();
  page.$('#retry-refresh').click();
  assert.equal(count(page, 'retry_runtime_initialization'), 1);
  assert.deepEqual(pick(boardView(page), { startup: 1, error: 1, list: 1 }),
    { startup: { message: t('desktop.startup.retrying'), percent: '8%', bar: 8 }, error: null, list: false });
  assert.equal(page.$('#row-menu').hidden, true, 'the hidden list takes the row menu along');
  page.bridge.fail('retry_runtime_initialization', agentError('agent.operation.failed'));
  await settle();
  assert.deepEqual(toast(page), ['toast error', t('agent.operation.failed')]);
  // The agent's snapshot replaces the console's message key.
  assert.deepEqual(boardView(page).startup, { message: t('desktop.startup.preparing'), percent: '30%', bar: 30 });
  page.$('#check-installation').click();
  assert.equal(count(page, 'retry_runtime_initialization'), 1, 'ignored while the snapshot says initialising');
  page.close();
});
