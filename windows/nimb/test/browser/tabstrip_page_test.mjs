// The installed tab strip page in Debian's Chromium (headless, fresh profile), with a
// window.chrome.webview shim that records the page's calls and delivers the signals
// the host's code produced. Usage: node tabstrip_page_test.mjs <signals program> <program folder>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../..');
const require = createRequire(path.join(root, 'package.json'));
const { chromium } = require('playwright-core');

const [signalsProgram, programFolder] = process.argv.slice(2);
const host = JSON.parse(execFileSync(signalsProgram, [pathToFileURL(programFolder).href + '/'], { encoding: 'utf8' }));

// Stands in for WebView2's bridge: postMessage records, deliver() hands a posted JSON text to the page.
function shim() {
  const listeners = [];
  window.recordedCalls = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage(message) { window.recordedCalls.push(JSON.parse(JSON.stringify(message))); },
    addEventListener(type, listener) { if (type === 'message') listeners.push(listener); },
    removeEventListener() {},
  };
  window.deliver = (json) => { for (const listener of listeners) listener({ data: JSON.parse(json) }); };
}

// The same signal with every non-ASCII character of its tab list written as a \u escape.
function escapedVariant(signal) {
  const message = JSON.parse(signal);
  const escaped = message.args[0].replace(/[\u0080-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
  assert.ok(escaped.includes('\\u00dc'));
  return JSON.stringify({ args: [escaped], signal: message.signal });
}

const profile = mkdtempSync(path.join(tmpdir(), 'tarnwick-chromium-'));
let context;
let failures = 0;
let passes = 0;

async function check(name, body) {
  try {
    await body();
    ++passes;
    console.log('ok   ' + name);
  } catch (error) {
    ++failures;
    console.log('FAIL ' + name + '\n' + (error.stack || error));
  }
}

async function openStrip(address) {
  const page = await context.newPage();
  await page.goto(address);
  await page.waitForFunction(() => window.recordedCalls.length > 0);
  return page;
}

const calls = (page) => page.evaluate(() => window.recordedCalls.splice(0));
const userCalls = async (page) => (await calls(page)).filter((c) => !c.call.startsWith('tabHover'));
const titlesOf = (page) => page.$$eval('.tab .title', (elements) => elements.map((e) => e.textContent));
const ids = host.ids;

try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 900, height: 200 },
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--allow-file-access-from-files'],
  });
  await context.addInitScript(shim);
  const page = await openStrip(host.address);

  await check('the page asks for the state first, once', async () => {
    assert.deepEqual(await calls(page), [{ call: 'requestSync', args: [] }]);
  });

  await check('tabs are drawn in order with their marks; markup stays text', async () => {
    await page.evaluate((s) => window.deliver(s), host.tabsChanged);
    assert.deepEqual(await titlesOf(page), [host.titles[0], host.titles[1], '(untitled)']);
    const tabs = await page.$$eval('.tab', (elements) => elements.map((e) => ({
      id: Number(e.dataset.viewId), active: e.classList.contains('active'), modified: !!e.querySelector('.modified'),
    })));
    assert.deepEqual(tabs, [{ id: ids[0], active: false, modified: true }, { id: ids[1], active: true, modified: false },
      { id: ids[2], active: false, modified: false }]);
    assert.equal(await page.$$eval('#tabs img, #tabs b', (elements) => elements.length), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  });

  await check('non-ASCII titles read the same raw and escaped', async () => {
    await page.evaluate((s) => window.deliver(s), escapedVariant(host.tabsChanged));
    assert.deepEqual(await titlesOf(page), [host.titles[0], host.titles[1], '(untitled)']);
  });

  await check('a click activates, the close button closes, the new-tab button asks for a tab', async () => {
    await calls(page);
    await page.click(`.tab[data-view-id="${ids[2]}"] .title`);
    await page.click(`.tab[data-view-id="${ids[0]}"] .close`);
    await page.click('#new');
    assert.deepEqual(await userCalls(page), [{ call: 'tabActivated', args: [ids[2]] },
      { call: 'tabCloseRequested', args: [ids[0]] }, { call: 'newTabRequested', args: [] }]);
  });

  // The host redraws the strip (a document saved, its mark gone) between the press on a tab and
  // its release: the click still activates the tab.
  await check('a click across a redraw of the strip activates its tab', async () => {
    const box = await page.locator(`.tab[data-view-id="${ids[1]}"] .title`).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await calls(page);
    await page.mouse.down();
    await page.evaluate((s) => window.deliver(s), escapedVariant(host.tabsChanged));
    await page.mouse.up();
    assert.deepEqual(await userCalls(page), [{ call: 'tabActivated', args: [ids[1]] }]);
    assert.deepEqual(await titlesOf(page), [host.titles[0], host.titles[1], '(untitled)']);
  });

  await check('a right click asks for the menu at its CSS point', async () => {
    const box = await page.locator(`.tab[data-view-id="${ids[1]}"]`).boundingBox();
    const [x, y] = [Math.round(box.x) + 20, Math.round(box.y) + 10];
    await page.mouse.click(x, y, { button: 'right' });
    assert.deepEqual(await userCalls(page), [{ call: 'tabContextMenuRequested', args: [ids[1], x, y] }]);
  });

  await check('hovering a tab sends its anchor and computed colours; leaving ends it', async () => {
    await page.mouse.move(890, 190);
    await calls(page);
    await page.hover(`.tab[data-view-id="${ids[0]}"] .title`);
    const box = await page.locator(`.tab[data-view-id="${ids[0]}"]`).boundingBox();
    const started = await calls(page);
    assert.equal(started.length, 1);
    assert.equal(started[0].call, 'tabHoverStarted');
    const [id, x, y, background, text, border, alignRight, thumbnail] = started[0].args;
    assert.deepEqual([id, x, y, alignRight], [ids[0], box.x, box.y + box.height, false]);
    assert.deepEqual([background, text, border, thumbnail],
      ['rgb(248, 249, 250)', 'rgb(51, 51, 51)', 'rgb(148, 148, 148)', 'rgb(232, 232, 232)']);
    await page.mouse.move(890, 190);
    assert.deepEqual(await calls(page), [{ call: 'tabHoverEnded', args: [] }]);
  });

  await check('dragging the first tab two places right reorders it', async () => {
    await calls(page);
    await page.dragAndDrop(`.tab[data-view-id="${ids[0]}"] .title`, `.tab[data-view-id="${ids[2]}"] .title`);
    const seen = await userCalls(page);
    assert.deepEqual(seen.filter((c) => c.call !== 'targetDragOver'), [{ call: 'tabDragStarted', args: [] },
      { call: 'tabReordered', args: [0, 2] }, { call: 'tabDragEnded', args: [ids[0], true] }]);
  });

  await check('a drag out of the strip ends unhandled', async () => {
    await calls(page);
    const box = await page.locator(`.tab[data-view-id="${ids[1]}"]`).boundingBox();
    await page.mouse.move(box.x + 20, box.y + 10);
    await page.mouse.down();
    await page.mouse.move(box.x + 40, box.y + 20);
    await page.mouse.move(400, 150);
    await page.mouse.up();
    const seen = (await userCalls(page)).filter((c) => c.call !== 'targetDragOver');
    assert.deepEqual(seen, [{ call: 'tabDragStarted', args: [] }, { call: 'tabDragEnded', args: [ids[1], false] }]);
  });

  await check('themeChanged switches the theme', async () => {
    const band = () => page.$eval('#strip', (e) => getComputedStyle(e).backgroundColor);
    assert.equal(await band(), 'rgb(232, 232, 232)');
    await page.evaluate((s) => window.deliver(s), host.themeDark);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    assert.equal(await band(), 'rgb(48, 48, 48)');
  });

  await check('an empty band is a drag region, the tabs are not', async () => {
    const region = (selector) => page.$eval(selector, (e) => getComputedStyle(e).getPropertyValue('app-region')
      || getComputedStyle(e).getPropertyValue('-webkit-app-region'));
    assert.equal(await region('#strip'), 'drag');
    assert.equal(await region('.tab'), 'no-drag');
  });

  await check('labels with "&" and "=" arrive decoded', async () => {
    const labelled = await openStrip(host.labelsAddress);
    await labelled.evaluate((s) => window.deliver(s), host.tabsChanged);
    assert.equal(await labelled.$eval('.tab .close', (e) => e.title), host.labels.closeTab);
    assert.equal(await labelled.$eval('#new', (e) => e.title), host.labels.newTab);
    assert.equal((await titlesOf(labelled))[2], host.labels.untitled);
    await labelled.close();
  });

  await check('dir=rtl lays the strip out right to left and anchors the card at the right', async () => {
    const rtl = await openStrip(host.rtlAddress);
    await rtl.evaluate((s) => window.deliver(s), host.tabsChanged);
    assert.equal(await rtl.evaluate(() => document.documentElement.dir), 'rtl');
    const first = await rtl.locator(`.tab[data-view-id="${ids[0]}"]`).boundingBox();
    const second = await rtl.locator(`.tab[data-view-id="${ids[1]}"]`).boundingBox();
    assert.ok(first.x > second.x);
    await calls(rtl);
    await rtl.hover(`.tab[data-view-id="${ids[0]}"] .title`);
    const hover = (await calls(rtl)).find((c) => c.call === 'tabHoverStarted');
    assert.deepEqual([hover.args[1], hover.args[6]], [first.x + first.width, true]);
    await rtl.close();
  });
} finally {
  if (context)
    await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures === 0 && passes > 0 ? 0 : 1);
