// The console in a real browser, served with the program's content policy, over the fake bridge.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { catalogues } from '../../src/catalogue.js';
import { launchBrowser, openConsole, startServer } from '../support/browser.js';

const vi = catalogues.vi.desktop;
let server;
let browser;
const opened = [];

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  for (const view of opened) {
    assert.deepEqual(await view.problems(), [], 'the page broke its content policy or threw');
  }
  await browser?.close();
  await server?.stop();
});

async function open(options) {
  const view = await openConsole(browser, server.url, options);
  opened.push(view);
  return view;
}

const displayOf = (page, selector) => page.$eval(selector, (el) => getComputedStyle(el).display);

test('the window controls show after "windows" and the maximise button follows the window', async () => {
  const { page } = await open();
  assert.equal(await page.$eval('.brand-name', (el) => el.textContent), vi.brand);
  assert.equal(await page.title(), vi.brand);
  assert.equal(await displayOf(page, '.window-controls'), 'flex');
  const maximize = async () => page.$eval('#window-maximize', (el) => ({
    title: el.title,
    label: el.getAttribute('aria-label'),
    maximizeShown: !el.querySelector('.maximize-icon').hidden,
    restoreShown: !el.querySelector('.restore-icon').hidden,
  }));
  await page.waitForFunction(() => document.querySelector('#window-maximize').title !== '');
  assert.deepEqual(await maximize(), { title: vi.window.maximize, label: vi.window.maximizeLabel, maximizeShown: true, restoreShown: false });

  await page.click('#window-maximize');
  await page.waitForFunction((title) => document.querySelector('#window-maximize').title === title, vi.window.restore);
  assert.deepEqual(await maximize(), { title: vi.window.restore, label: vi.window.restoreLabel, maximizeShown: false, restoreShown: true });

  // The window changed by itself (a double click on its frame): the next resize event tells.
  await page.evaluate(() => {
    window.__fakeBridge.maximized = false;
    window.__fakeBridge.emit('window:resized', { width: 680, height: 500 });
  });
  await page.waitForFunction((title) => document.querySelector('#window-maximize').title === title, vi.window.maximize);
  assert.deepEqual(await maximize(), { title: vi.window.maximize, label: vi.window.maximizeLabel, maximizeShown: true, restoreShown: false });
});

test('on "macos" the controls stay hidden', async () => {
  const { page, calls } = await open({ answers: { desktop_platform: { resolve: 'macos' } } });
  assert.equal(await displayOf(page, '.window-controls'), 'none');
  assert.ok(!(await calls()).includes('window isMaximized'));
});

test('minimise, close and dragging reach the window; buttons and other presses never drag', async () => {
  const { page, calls } = await open();
  const windowCalls = async () => (await calls()).filter((c) => c.startsWith('window ') && c !== 'window isMaximized');
  await page.click('#window-minimize');
  await page.click('#window-close');
  assert.deepEqual(await windowCalls(), ['window minimize', 'window close']);

  const press = async (selector, button = 'left') => {
    const box = await page.locator(selector).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down({ button });
    await page.mouse.up({ button });
  };
  await press('.titlebar-spacer');
  await press('.brand-name');
  await press('#version-button');
  await press('#window-maximize .maximize-icon');
  await press('.titlebar-spacer', 'right');
  const drags = (await windowCalls()).filter((c) => c === 'window startDragging');
  assert.equal(drags.length, 2);
});

for (const [width, height] of [[620, 460], [680, 500]]) {
  test(`menus stay inside a ${width}x${height} window`, async () => {
    const { page } = await open({ width, height });
    // At a point: the edit menu over selected text.
    const points = [[0, 0], [width, 0], [0, height], [width, height], [width / 2, height / 2], [width - 10, 30], [20, height - 5]];
    for (const [x, y] of points) {
      const placed = await page.evaluate(([px, py]) => {
        const label = document.querySelector('#version-label');
        getSelection().selectAllChildren(label);
        label.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: px, clientY: py }));
        const menu = document.querySelector('#edit-menu');
        const box = menu.getBoundingClientRect();
        return { hidden: menu.hidden, left: box.left, top: box.top, width: box.width, height: box.height };
      }, [x, y]);
      assert.equal(placed.hidden, false);
      assert.equal(placed.left, Math.max(8, Math.min(x, width - placed.width - 8)), `left at ${x},${y}`);
      assert.equal(placed.top, Math.max(8, Math.min(y, height - placed.height - 8)), `top at ${x},${y}`);
    }
    await page.keyboard.press('Escape');

    // Under an anchor: the language menu under its button, wherever the button stands.
    const anchors = [[4, 4], [width - 40, 4], [4, height - 34], [width - 40, height - 34], [width / 2, height / 2], [width / 2, 120]];
    for (const [x, y] of anchors) {
      const placed = await page.evaluate(([ax, ay]) => {
        const button = document.querySelector('#language-button');
        button.hidden = false;
        Object.assign(button.style, { position: 'fixed', left: `${ax}px`, top: `${ay}px`, width: '36px', height: '30px' });
        button.click();
        const anchor = button.getBoundingClientRect();
        const box = document.querySelector('#language-menu').getBoundingClientRect();
        button.click();
        return { anchor: { left: anchor.left, right: anchor.right, top: anchor.top, bottom: anchor.bottom }, left: box.left, top: box.top, width: box.width, height: box.height };
      }, [x, y]);
      const left = Math.max(8, Math.min(placed.anchor.right - placed.width, width - placed.width - 8));
      let top = placed.anchor.bottom + 4;
      if (top + placed.height > height - 8) top = Math.max(8, placed.anchor.top - placed.height - 4);
      assert.equal(placed.left, left, `left under ${x},${y}`);
      assert.equal(placed.top, top, `top under ${x},${y}`);
      assert.ok(placed.top >= 8 && placed.left >= 8 && placed.left + placed.width <= width - 8, `inside at ${x},${y}`);
    }
  });
}

async function openNameDialog(page) {
  await page.evaluate(() => {
    document.querySelector('#create-backdrop').hidden = false;
  });
}

const editItems = (page) =>
  page.$$eval('#edit-menu [data-edit]', (items) =>
    document.querySelector('#edit-menu').hidden ? null : items.filter((i) => !i.hidden).map((i) => i.dataset.edit));

test('the edit menu: nothing over plain text, paste in an empty field, paste fires "input", copy reaches the clipboard', async () => {
  const { page } = await open({ clipboard: 'từ bảng nhớ' });
  // The browser's own menu never opens: every request is refused by the page.
  await page.evaluate(() => {
    window.__refusedMenus = [];
    window.addEventListener('contextmenu', (event) => window.__refusedMenus.push(event.defaultPrevented));
  });
  await page.click('.brand-name', { button: 'right' });
  assert.equal(await editItems(page), null);

  await openNameDialog(page);
  await page.click('#create-name', { button: 'right' });
  assert.deepEqual(await editItems(page), ['paste']);
  await page.evaluate(() => {
    window.__inputs = 0;
    document.querySelector('#create-name').addEventListener('input', () => { window.__inputs += 1; });
  });
  await page.click('#edit-menu [data-edit="paste"]');
  await page.waitForFunction(() => document.querySelector('#create-name').value !== '');
  assert.equal(await page.inputValue('#create-name'), 'từ bảng nhớ');
  assert.equal(await page.evaluate(() => window.__inputs), 1);
  assert.equal(await page.$eval('#edit-menu', (m) => m.hidden), true);

  await page.fill('#create-name', 'Tài khoản A');
  await page.evaluate(() => {
    const field = document.querySelector('#create-name');
    field.setSelectionRange(0, 3);
    field.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 100, clientY: 100 }));
  });
  assert.deepEqual(await editItems(page), ['cut', 'copy', 'paste']);
  await page.click('#edit-menu [data-edit="copy"]');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Tài');

  // Cut takes the selection out of the field as well.
  await page.evaluate(() => {
    const field = document.querySelector('#create-name');
    field.setSelectionRange(4, 11);
    field.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 100, clientY: 100 }));
  });
  await page.click('#edit-menu [data-edit="cut"]');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'khoản A');
  assert.equal(await page.inputValue('#create-name'), 'Tài ');
  assert.ok((await page.evaluate(() => window.__refusedMenus)).every(Boolean));
});

test('Escape over a dialog closes only the edit menu', async () => {
  const { page } = await open();
  await openNameDialog(page);
  await page.click('#create-name', { button: 'right' });
  assert.deepEqual(await editItems(page), ['paste']);
  await page.keyboard.press('Escape');
  assert.equal(await editItems(page), null);
  assert.equal(await page.$eval('#create-backdrop', (b) => b.hidden), false);
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#create-backdrop', (b) => b.hidden), true);
});
