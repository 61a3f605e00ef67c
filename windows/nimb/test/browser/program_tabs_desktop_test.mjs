// Several documents in one window on a desktop as users have it (Xvfb at 1366x768, the window
// manager named, the views in Debian's Chromium, a real pointer and keyboard by xdotool): after
// the new tabs of the start, every tab click, drag of the strip or of the band above it, maximise
// and restore (by the caption button and by a double click), minimise and activation, and a closed
// tab, the X server shows exactly the active tab's document, and what is typed is saved into its
// file alone.
// Visibility is read from X (the map state and _NET_WM_STATE of each view's window), never from
// the program. The screen after a tab click and after a move is kept in the artifacts folder.
// Exits 77 (skipped) without Xvfb, Chromium, the window manager or xdotool.
// Usage: node program_tabs_desktop_test.mjs <program> <document> <artifacts folder> <icewm|openbox> <documents>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import * as harness from './program_harness.mjs';

const [program, documentFixture, artifacts, manager, count] = process.argv.slice(2);
const documents = Number(count);
harness.skipWithoutXvfbOrChromium();
for (const needed of [`/usr/bin/${manager}`, '/usr/bin/xdotool']) {
  if (!existsSync(needed)) {
    console.log(`skipped: ${needed} is not installed (scripts/install-deps.sh installs it)`);
    process.exit(77);
  }
}

const WAIT_MS = 20000;
const work = mkdtempSync(path.join(tmpdir(), 'tarnwick-tabs-'));
const tmp = mkdtempSync('/tmp/tarnwick-tmp-');
const logs = { out: '', err: '' };
const checks = new harness.Checks();
const programs = [];
const browsers = [];
let xvfb;
let windowManager;

const x = (command, ...args) => execFileSync(command, ['-display', xvfb.display, ...args], { encoding: 'utf8' });
const xdotool = (...args) => execFileSync('xdotool', args.map(String), { env: { ...process.env, DISPLAY: xvfb.display } });

// Every window on the screen by its title, mapped or not (a withdrawn window is still there).
function windowsByTitle() {
  const byTitle = new Map();
  for (const line of x('xwininfo', '-root', '-tree').split('\n')) {
    const found = line.match(/^\s*(0x[0-9a-f]+) "(.*)":/);
    if (found)
      byTitle.set(found[2], found[1]);
  }
  return byTitle;
}

// What X says of a window: shown (viewable and not hidden by the window manager) and where.
function xWindow(id) {
  const info = x('xwininfo', '-id', id);
  const state = x('xprop', '-id', id, '_NET_WM_STATE');
  const number = (label) => Number(info.match(new RegExp(label + ':\\s+(-?\\d+)'))[1]);
  return { id, shown: info.includes('IsViewable') && !state.includes('_NET_WM_STATE_HIDDEN'),
    left: number('Absolute upper-left X'), top: number('Absolute upper-left Y'),
    width: number('Width'), height: number('Height') };
}

// The X window of a page: the one that takes the title given to the page here.
let probes = 0;
async function windowIdOf(page) {
  const title = `tabs-test-probe-${++probes}`;
  await page.evaluate((t) => { document.title = t; }, title);
  return harness.until(`the window titled "${title}"`, () => windowsByTitle().get(title), WAIT_MS);
}

const names = Array.from({ length: documents }, (_, i) => `note ${i + 1}.txt`);
const files = names.map((name) => path.join(work, name));
const originals = names.map((name) => readFileSync(documentFixture, 'utf8').replace('Dear reader', `Dear reader of ${name}`));
const typedInto = names.map(() => '');

// The host's own window: the program's client window with the caption buttons.
function frameId(pid) {
  const list = x('xprop', '-root', '_NET_CLIENT_LIST').match(/0x[0-9a-f]+/g) || [];
  return list.find((id) => x('xprop', '-id', id, '_NET_WM_PID').includes(`= ${pid}`));
}

// A caption button, as the host lays them out: three of 46 pixels at the window's top right.
function clickButton(frame, which) {
  const right = frame.left + frame.width;
  const left = right - 46 * (3 - ['minimise', 'maximise', 'close'].indexOf(which)) + 23;
  xdotool('mousemove', '--sync', left, frame.top + 16, 'click', '1');
}

function workArea() {
  return x('xprop', '-root', '_NET_WORKAREA').match(/= (\d+), (\d+), (\d+), (\d+)/).slice(1).map(Number);
}

function keepScreen(name) {
  const screen = harness.screenOf(readFileSync(path.join(work, 'screen', 'Xvfb_screen0')));
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(path.join(artifacts, name), harness.png(screen, { x: 0, y: 0, width: screen.width, height: screen.height }));
}

// A real drag from a point by steps, the pointer let go at the end.
async function drag(from, dx, dy) {
  xdotool('mousemove', '--sync', from[0], from[1], 'mousedown', '1');
  for (let step = 1; step <= 10; ++step) {
    xdotool('mousemove', '--sync', from[0] + dx * step / 10, from[1] + dy * step / 10);
    await harness.sleep(50);
  }
  xdotool('mouseup', '1');
}

try {
  mkdirSync(path.join(work, 'screen'));
  xvfb = await harness.startXvfb(path.join(work, 'screen'), '1366x768');
  // The window manager with a HOME of its own, so that no setting of the machine's reaches it.
  mkdirSync(path.join(work, 'wm-home'));
  windowManager = spawn(`/usr/bin/${manager}`, [], { env: { ...process.env, DISPLAY: xvfb.display, HOME: path.join(work, 'wm-home') },
    stdio: 'ignore' });
  await harness.until('the window manager', () => x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK').includes('window id'), WAIT_MS);

  files.forEach((file, i) => writeFileSync(file, originals[i]));
  const runWork = harness.makeWorkFolder('run-', work);
  const run = await harness.startProgram(program, files, { display: xvfb.display, work: runWork, logs,
    user: { home: path.join(runWork, 'home'), tmp } });
  programs.push(run.child);
  browsers.push(run.connected);
  const strip = await harness.pageNamed(run.connected, 'qtapp-tabstrip.html');
  await harness.until('a tab for each document', () => strip.evaluate((n) => document.querySelectorAll('.tab').length === n, documents), 60000);
  const editorOf = (name) => run.connected.contexts().flatMap((c) => c.pages())
    .find((p) => p.url().includes('mirl.html') && decodeURIComponent(p.url()).includes(name));
  const editors = [];
  for (const name of names)
    editors.push(await harness.until(`the page of ${name}`, () => editorOf(name), WAIT_MS));
  const stripWindow = await windowIdOf(strip);
  const viewWindows = [];
  for (const editor of editors)
    viewWindows.push(await windowIdOf(editor));
  const frame = await harness.until('the host window\'s own window', () => frameId(run.child.pid), WAIT_MS);

  const activeTab = () => strip.evaluate(() => (document.querySelector('.tab.active') || {}).textContent || '');
  const painted = (page) => page.waitForFunction(() => {
    const pixel = document.getElementById('document').getContext('2d').getImageData(0, 0, 1, 1).data;
    return pixel[0] !== 232 || pixel[1] !== 232 || pixel[2] !== 232;
  }, null, { timeout: WAIT_MS });

  // The window shows, with exactly the active tab's document among the views, as X has them;
  // the strip lies clear of the caption buttons.
  const shows = async (index, extra = []) => {
    const wanted = [...viewWindows, ...extra];
    const want = extra.length ? wanted.length - 1 : index;
    let seen;
    try {
      await harness.until(`only ${want < documents ? names[want] : 'the new document'} shown`, async () => {
        seen = wanted.map((id) => xWindow(id).shown);
        return xWindow(frame).shown && xWindow(stripWindow).shown && seen.every((shown, i) => shown === (i === want));
      }, WAIT_MS);
    } catch (error) {
      throw new Error(`${error.message}; the views shown: ${JSON.stringify(seen)}, the window: ${JSON.stringify(xWindow(frame))}`);
    }
    if (!extra.length)
      assert.ok((await activeTab()).includes(names[index]), `the active tab is "${await activeTab()}"`);
    const [own, bar] = [xWindow(frame), xWindow(stripWindow)];
    const buttons = { left: own.left + own.width - 138, top: own.top, right: own.left + own.width, bottom: own.top + 30 };
    assert.ok(bar.left + bar.width <= buttons.left || bar.left >= buttons.right || bar.top + bar.height <= buttons.top ||
      bar.top >= buttons.bottom, `the strip ${JSON.stringify(bar)} lies over the caption buttons of ${JSON.stringify(own)}`);
  };

  // Typed on the real keyboard and saved with Ctrl+S: it reaches the active tab's file alone.
  let typings = 0;
  const typesInto = async (index) => {
    const word = 'Kq' + 'abcdefghijklmnopqrstuvwxyz'[typings++ % 26];
    await painted(editors[index]);
    xdotool('type', '--delay', '30', word);
    xdotool('key', 'ctrl+s');
    typedInto[index] += word; // typed where the last typing left the cursor
    await harness.until(`"${word}" saved into ${names[index]}`,
      () => readFileSync(files[index], 'utf8') === typedInto[index] + originals[index], WAIT_MS)
      .catch((error) => {
        const now = files.map((file) => readFileSync(file, 'utf8').split('\n')[0]);
        throw new Error(`${error.message}; the files begin: ${JSON.stringify(now)}`);
      });
    files.forEach((file, i) => assert.equal(readFileSync(file, 'utf8'), typedInto[i] + originals[i], `${names[i]} changed`));
  };

  let active = -1;

  // Each document named on the command line opens as a new tab of the window, one after another.
  await checks.check('after the new tabs only the active tab\'s document shows, and takes the typing', async () => {
    const tab = await activeTab();
    active = names.findIndex((name) => tab.includes(name));
    assert.ok(active >= 0, `no active tab: "${tab}"`);
    await shows(active);
    await typesInto(active);
  });

  const clickTab = async (index) => {
    const bar = xWindow(stripWindow);
    const box = await strip.evaluate((i) => {
      const r = document.querySelectorAll('.tab .title')[i].getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    }, index);
    xdotool('mousemove', '--sync', Math.round(bar.left + box.x), Math.round(bar.top + box.y), 'click', '1');
  };

  for (const order of [[...names.keys()].reverse(), [...names.keys()]]) {
    for (const index of order) {
      await checks.check(`a click on the tab of ${names[index]} shows its document alone, which takes the typing`, async () => {
        await clickTab(index);
        active = index;
        await shows(index);
        await typesInto(index);
      });
    }
  }
  // The last tab is active: the screen shows its document.
  keepScreen(`program_tabs_${manager}_${documents}_click.png`);

  await checks.check('after a drag of the strip\'s empty band', async () => {
    await clickTab(documents - 1);
    active = documents - 1;
    await shows(active);
    const before = xWindow(frame);
    const bar = xWindow(stripWindow);
    const from = await strip.evaluate(() => {
      const r = document.getElementById('new').getBoundingClientRect();
      return { x: r.right + 60, y: 8 };
    });
    await drag([bar.left + from.x, bar.top + from.y].map(Math.round), 60, 40);
    await harness.until('the window to move', () => {
      const now = xWindow(frame);
      return now.left === before.left + 60 && now.top === before.top + 40;
    }, WAIT_MS);
    await shows(active);
    keepScreen(`program_tabs_${manager}_${documents}_move.png`);
    await typesInto(active);
  });

  await checks.check('after a drag of the band above the strip', async () => {
    const before = xWindow(frame);
    await drag([before.left + 300, before.top + 2], 30, -20);
    await harness.until('the window to move', () => {
      const now = xWindow(frame);
      return now.left === before.left + 30 && now.top === before.top - 20;
    }, WAIT_MS);
    await shows(active);
    await typesInto(active);
  });

  const fills = (own) => {
    const area = workArea();
    return own.left === area[0] && own.top === area[1] && own.width === area[2] && own.height === area[3];
  };

  // Restored, the window is where it was before it filled the work area.
  const cameBack = (before) => harness.until('the window to come back', () => {
    const now = xWindow(frame);
    return now.left === before.left && now.top === before.top && now.width === before.width;
  }, WAIT_MS);

  await checks.check('after maximise and restore by the caption button', async () => {
    const before = xWindow(frame);
    clickButton(before, 'maximise');
    await harness.until('the window to fill the work area', () => fills(xWindow(frame)), WAIT_MS);
    await shows(active);
    await typesInto(active);
    clickButton(xWindow(frame), 'maximise');
    await cameBack(before);
    await shows(active);
    await typesInto(active);
  });

  await checks.check('after minimise and activation', async () => {
    clickButton(xWindow(frame), 'minimise');
    await harness.until('the window and its views to be minimised',
      () => ![frame, stripWindow, ...viewWindows].some((id) => xWindow(id).shown), WAIT_MS);
    // As a click on its task-bar entry does.
    xdotool('windowactivate', Number(frame));
    await shows(active);
    await typesInto(active);
  });

  await checks.check('a double click on the strip\'s empty band maximises, one on the band above restores', async () => {
    const before = xWindow(frame);
    const bar = xWindow(stripWindow);
    const from = await strip.evaluate(() => {
      const r = document.getElementById('new').getBoundingClientRect();
      return { x: r.right + 60, y: 8 };
    });
    xdotool('mousemove', '--sync', Math.round(bar.left + from.x), Math.round(bar.top + from.y), 'click', '--repeat', '2', '--delay', '80', '1');
    await harness.until('the window to fill the work area', () => fills(xWindow(frame)), WAIT_MS);
    await shows(active);
    await typesInto(active);
    const own = xWindow(frame);
    xdotool('mousemove', '--sync', own.left + 300, own.top + 2, 'click', '--repeat', '2', '--delay', '80', '1');
    await cameBack(before);
    await shows(active);
    await typesInto(active);
  });

  await checks.check('a closed tab leaves the next one shown alone, which takes the typing', async () => {
    const bar = xWindow(stripWindow);
    await clickTab(0);
    active = 0;
    await shows(0);
    const close = await strip.evaluate(() => {
      const r = document.querySelector('.tab .close').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    xdotool('mousemove', '--sync', Math.round(bar.left + close.x), Math.round(bar.top + close.y), 'click', '1');
    await harness.until('the tab to close', () => strip.evaluate((n) => document.querySelectorAll('.tab').length === n, documents - 1), WAIT_MS);
    viewWindows[0] = null;
    const rest = viewWindows.slice(1);
    const want = 1;
    await harness.until(`only ${names[want]} shown`, () => xWindow(frame).shown &&
      rest.every((id, i) => xWindow(id).shown === (i + 1 === want)), WAIT_MS);
    assert.ok((await activeTab()).includes(names[want]), `the active tab is "${await activeTab()}"`);
    await typesInto(want);
  });

  await checks.check('the close button closes the window, and the program ends with 0', async () => {
    clickButton(xWindow(frame), 'close');
    const result = await harness.exitWithin(run.exited, WAIT_MS);
    assert.deepEqual(result, { code: 0, signal: null });
    assert.doesNotMatch(logs.err, /X request/, 'an X error was told');
  });
} catch (error) {
  checks.fail('', error);
} finally {
  const stopWindowManager = () => {
    if (windowManager && windowManager.exitCode === null)
      windowManager.kill('SIGTERM');
  };
  await harness.endRun({ browsers, programs, afterPrograms: stopWindowManager, checks, logs, xvfb, folders: [work, tmp] });
}
checks.end();
