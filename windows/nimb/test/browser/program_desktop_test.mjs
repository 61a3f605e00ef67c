// The program on a desktop as users have it (under Xvfb at 1366x768, Debian's icewm managing the
// windows, the views in Debian's Chromium): a host window shows as one window. No window of the
// program's has the window manager's frame over another's client area and nothing covers the tab
// strip; the first tab takes a real click; a drag of the strip's empty band, or of the band above
// it, moves the strip, the document and the host window's own window together; the caption
// buttons maximise, restore, minimise (the views with it) and close it; the task bar has one entry
// for the window, its title the document's name. The screen is kept as
// build/artifacts/program_on_a_desktop.png.
// Exits 77 (skipped) without Xvfb, Chromium, icewm or xdotool.
// Usage: node program_desktop_test.mjs <program> <document> <artifacts folder>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import * as harness from './program_harness.mjs';

const [program, documentFixture, artifacts] = process.argv.slice(2);
harness.skipWithoutXvfbOrChromium();
for (const needed of ['/usr/bin/icewm', '/usr/bin/xdotool']) {
  if (!existsSync(needed)) {
    console.log(`skipped: ${needed} is not installed (scripts/install-deps.sh installs it)`);
    process.exit(77);
  }
}

const WAIT_MS = 20000;
const SIZE = '1366x768';

const work = mkdtempSync(path.join(tmpdir(), 'tarnwick-desktop-'));
const tmp = mkdtempSync('/tmp/tarnwick-tmp-');
const logs = { out: '', err: '' };
const checks = new harness.Checks();
const programs = [];
const browsers = [];
let xvfb;
let windowManager;

const x = (command, ...args) => execFileSync(command, ['-display', xvfb.display, ...args], { encoding: 'utf8' });
const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });

// The window manager's client windows, bottom first, with what the checks read of each.
function clients() {
  const list = x('xprop', '-root', '_NET_CLIENT_LIST_STACKING').match(/0x[0-9a-f]+/g) || [];
  return list.flatMap((id) => {
    const read = harness.unlessGone(() => [x('xprop', '-id', id, '_NET_WM_PID', '_NET_WM_NAME', '_NET_FRAME_EXTENTS',
      '_NET_WM_STATE', 'WM_TRANSIENT_FOR'), x('xwininfo', '-id', id)], null);
    if (!read)
      return [];
    const [props, info] = read;
    const number = (label) => Number(info.match(new RegExp(label + ':\\s+(-?\\d+)'))[1]);
    const extents = (props.match(/_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)/) || [0, 0, 0, 0, 0]).slice(1).map(Number);
    const name = props.match(/_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/);
    const pid = props.match(/_NET_WM_PID\(CARDINAL\) = (\d+)/);
    const client = { left: number('Absolute upper-left X'), top: number('Absolute upper-left Y'),
      width: number('Width'), height: number('Height') };
    const [left, right, top, bottom] = extents;
    return { id, pid: pid ? Number(pid[1]) : 0, name: name ? name[1] : '', state: props, client,
      frame: { left: client.left - left, top: client.top - top, width: client.width + left + right,
        height: client.height + top + bottom },
      shown: info.includes('IsViewable') && !props.includes('_NET_WM_STATE_HIDDEN') };
  });
}

const overlap = (a, b) => a.left < b.left + b.width && b.left < a.left + a.width &&
  a.top < b.top + b.height && b.top < a.top + a.height;

// The program's shown windows: its own and its browser's.
async function programWindows(run) {
  const browser = await harness.browserOf(run.child);
  return clients().filter((c) => c.shown && (c.pid === run.child.pid || c.pid === browser));
}

// The client window that shows a page: the one at the page's place on the screen.
async function windowOf(run, page) {
  const session = await run.browser.newBrowserCDPSession();
  const { targetInfo } = await (await page.context().newCDPSession(page)).send('Target.getTargetInfo');
  const { bounds } = await session.send('Browser.getWindowForTarget', { targetId: targetInfo.targetId });
  const found = (await programWindows(run)).find((c) => c.client.left === bounds.left && c.client.top === bounds.top &&
    c.client.width === bounds.width && c.client.height === bounds.height);
  assert.ok(found, `no window at ${JSON.stringify(bounds)}: ${JSON.stringify(await programWindows(run))}`);
  return found;
}

// The host window's own window: the program's, holding the caption buttons and the title.
async function ownWindow(run) {
  const own = (await programWindows(run)).find((w) => w.pid === run.child.pid) ||
    clients().find((w) => w.pid === run.child.pid);
  assert.ok(own, 'the host window has no window of its own');
  return own;
}

// A caption button, as the host lays them out: three of 46 pixels at the window's top right.
function clickButton(own, which) {
  const right = own.client.left + own.client.width;
  const x = right - 46 * (3 - ['minimise', 'maximise', 'close'].indexOf(which)) + 23;
  harness.movePointer(xvfb.display, x, own.client.top + 16);
  xdotool('click', '1');
}

try {
  mkdirSync(path.join(work, 'screen'));
  xvfb = await harness.startXvfb(path.join(work, 'screen'), SIZE);
  // The window manager with a HOME of its own, so that no setting of the machine's reaches it.
  mkdirSync(path.join(work, 'wm-home'));
  windowManager = spawn('/usr/bin/icewm', [], { env: { ...process.env, DISPLAY: xvfb.display, HOME: path.join(work, 'wm-home') },
    stdio: 'ignore' });
  await harness.until('the window manager', () => x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK').includes('window id'), WAIT_MS);

  const file = path.join(work, 'Quarterly note.txt');
  copyFileSync(documentFixture, file);
  const runWork = harness.makeWorkFolder('run-', work);
  const run = await harness.startProgram(program, file, { display: xvfb.display, work: runWork, logs,
    user: { home: path.join(runWork, 'home'), tmp } });
  programs.push(run.child);
  run.browser = run.connected;
  browsers.push(run.browser);
  const strip = await harness.pageNamed(run.browser, 'qtapp-tabstrip.html');
  const editor = await harness.pageNamed(run.browser, 'mirl.html');
  await editor.waitForFunction(() => {
    const pixel = document.getElementById('document').getContext('2d').getImageData(0, 0, 1, 1).data;
    return pixel[0] !== 232 || pixel[1] !== 232 || pixel[2] !== 232;
  }, null, { timeout: WAIT_MS });
  await strip.waitForSelector('.tab', { timeout: WAIT_MS });

  await checks.check('no window of the program\'s has the window manager\'s frame over another\'s client area', async () => {
    const windows = await programWindows(run);
    for (const a of windows) {
      for (const b of windows.filter((w) => w !== a)) {
        const bands = [
          { left: a.frame.left, top: a.frame.top, width: a.frame.width, height: a.client.top - a.frame.top },
          { left: a.frame.left, top: a.client.top + a.client.height, width: a.frame.width,
            height: a.frame.top + a.frame.height - a.client.top - a.client.height },
          { left: a.frame.left, top: a.frame.top, width: a.client.left - a.frame.left, height: a.frame.height },
          { left: a.client.left + a.client.width, top: a.frame.top,
            width: a.frame.left + a.frame.width - a.client.left - a.client.width, height: a.frame.height },
        ].filter((band) => band.width > 0 && band.height > 0);
        for (const band of bands)
          assert.ok(!overlap(band, b.client), `the frame of "${a.name}" lies over the window "${b.name}"`);
      }
    }
    // Nothing lies over the tab strip.
    const stripWindow = await windowOf(run, strip);
    const above = windows.slice(windows.findIndex((w) => w.id === stripWindow.id) + 1);
    for (const w of above)
      assert.ok(!overlap(w.frame, stripWindow.client), `"${w.name}" lies over the tab strip`);
  });

  await checks.check('the task bar has one entry for the window, its title the document\'s name', async () => {
    const entries = (await programWindows(run)).filter((w) => !w.state.includes('_NET_WM_STATE_SKIP_TASKBAR') &&
      !w.state.includes('WM_TRANSIENT_FOR(WINDOW)'));
    assert.equal(entries.length, 1, 'task-bar entries: ' + entries.map((w) => w.name).join(', '));
    assert.match(entries[0].name, /^Quarterly note\.txt/);
  });

  await checks.check('the first tab takes a real click', async () => {
    await strip.evaluate(() => {
      window.__clicked = false;
      document.querySelector('.tab').addEventListener('click', () => { window.__clicked = true; });
    });
    const stripWindow = await windowOf(run, strip);
    const box = await strip.evaluate(() => {
      const r = document.querySelector('.tab .title').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    harness.movePointer(xvfb.display, stripWindow.client.left + box.x, stripWindow.client.top + box.y);
    xdotool('click', '1');
    await harness.until('the click on the tab', () => strip.evaluate(() => window.__clicked), WAIT_MS);
  });

  await checks.check('a drag of the strip\'s empty band moves the window as one', async () => {
    const before = await programWindows(run);
    const stripWindow = await windowOf(run, strip);
    const editorWindow = await windowOf(run, editor);
    // Right of the new-tab button, in the band's upper half.
    const from = await strip.evaluate(() => {
      const r = document.getElementById('new').getBoundingClientRect();
      return { x: r.right + 60, y: 8 };
    });
    const start = [stripWindow.client.left + from.x, stripWindow.client.top + from.y].map(Math.round);
    harness.movePointer(xvfb.display, start[0], start[1]);
    xdotool('mousedown', '1');
    for (let step = 1; step <= 10; ++step) {
      harness.movePointer(xvfb.display, start[0] + 6 * step, start[1] + 4 * step);
      await harness.sleep(50);
    }
    xdotool('mouseup', '1');
    const moved = (w) => harness.until('the windows to move', async () => {
      const now = (await programWindows(run)).find((c) => c.id === w.id);
      return now && now.client.left === w.client.left + 60 && now.client.top === w.client.top + 40 ? now : null;
    }, WAIT_MS);
    const [stripAfter, editorAfter] = [await moved(stripWindow), await moved(editorWindow)];
    assert.equal(editorAfter.client.top, stripAfter.client.top + stripAfter.client.height);
    assert.equal(editorAfter.client.left, stripAfter.client.left);
    // Every other window of the program's, the host window's own among them, moved as much.
    for (const w of before.filter((c) => c.id !== stripWindow.id && c.id !== editorWindow.id))
      await moved(w);
  });

  // Up and to the right: the window stays inside the work area, above the task bar.
  await checks.check('a drag of the band above the strip moves the window as one', async () => {
    const own = await ownWindow(run);
    const stripWindow = await windowOf(run, strip);
    assert.ok(stripWindow.client.top > own.client.top, 'no band above the strip');
    const start = [own.client.left + 300, own.client.top + 2];
    harness.movePointer(xvfb.display, start[0], start[1]);
    xdotool('mousedown', '1');
    for (let step = 1; step <= 10; ++step) {
      harness.movePointer(xvfb.display, start[0] + 3 * step, start[1] - 2 * step);
      await harness.sleep(50);
    }
    xdotool('mouseup', '1');
    let last;
    const ownAfter = await harness.until('the window to move', async () => {
      const now = last = await ownWindow(run);
      return now.client.left === own.client.left + 30 && now.client.top === own.client.top - 20 ? now : null;
    }, WAIT_MS).catch((error) => { throw new Error(error.message + ` from ${JSON.stringify(own.client)}: ${JSON.stringify(last.client)}`); });
    await harness.until('the strip to follow', async () => {
      const now = await windowOf(run, strip).catch(() => null);
      return now && now.client.left === stripWindow.client.left + 30 && now.client.top === stripWindow.client.top - 20;
    }, WAIT_MS);
    assert.equal(ownAfter.client.width, own.client.width);
  });

  await checks.check('the caption buttons maximise and restore the window, and minimise it with its views', async () => {
    const own = await ownWindow(run);
    const area = x('xprop', '-root', '_NET_WORKAREA').match(/= (\d+), (\d+), (\d+), (\d+)/).slice(1).map(Number);
    clickButton(own, 'maximise');
    await harness.until('the window to fill the work area', async () => {
      const now = await ownWindow(run);
      const editorWindow = await windowOf(run, editor).catch(() => null);
      return now.client.left === area[0] && now.client.top === area[1] && now.client.width === area[2] &&
        now.client.height === area[3] && editorWindow && editorWindow.client.width === area[2];
    }, WAIT_MS);
    clickButton(await ownWindow(run), 'maximise');
    await harness.until('the window to come back', async () => {
      const now = await ownWindow(run);
      return now.client.left === own.client.left && now.client.width === own.client.width;
    }, WAIT_MS);
    const shown = (await programWindows(run)).length;
    clickButton(await ownWindow(run), 'minimise');
    await harness.until('every window of the program to be minimised', async () => (await programWindows(run)).length === 0, WAIT_MS);
    // As a click on its task-bar entry does.
    xdotool('windowactivate', String(Number(own.id)));
    await harness.until('the windows to show again', async () => (await programWindows(run)).length === shown, WAIT_MS);
  });

  await checks.check('the screen as a user sees it is kept', async () => {
    await harness.sleep(500);
    const screen = harness.screenOf(readFileSync(path.join(work, 'screen', 'Xvfb_screen0')));
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(path.join(artifacts, 'program_on_a_desktop.png'),
      harness.png(screen, { x: 0, y: 0, width: screen.width, height: screen.height }));
  });

  await checks.check('the close button closes the window, and the program ends with 0', async () => {
    clickButton(await ownWindow(run), 'close');
    const result = await harness.exitWithin(run.exited, WAIT_MS);
    assert.deepEqual(result, { code: 0, signal: null });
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
