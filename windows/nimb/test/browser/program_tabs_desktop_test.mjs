// Several documents in one window on a desktop as users have it (Xvfb at 1366x768, the window
// manager named or none, the views in Debian's Chromium, a real pointer and keyboard by xdotool):
// after the new tabs of the start, every tab click (with and without a click into the page), clicks
// on the active tab with the pointer resting on it, the strip's window activated through the window
// manager, drags of the strip or of the band above it, maximise and restore (by the caption button,
// by a double click, and by the window manager, a drag between them), minimise and activation, a
// change of workspace, and a closed tab, the X server shows exactly the active tab's document, which
// has the keyboard focus, and what is typed is saved into its file alone.
// Visibility and focus are read from X (the map state and _NET_WM_STATE of each view's window, the
// input focus), never from the program. The screen after a tab click and after a move is kept in
// the artifacts folder.
// With three documents a tab is then dragged off the strip into a window of its own: each window's
// documents take the typing, minimise and close alone. "<manager>-late" starts the window manager
// after the program's windows are open.
// Exits 77 (skipped) without Xvfb, Chromium, the window manager, wmctrl or xdotool.
// Usage: node program_tabs_desktop_test.mjs <program> <document> <artifacts folder>
//        <icewm|openbox|fluxbox|xfwm4|none>[-late] <documents>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import * as harness from './program_harness.mjs';

const [program, documentFixture, artifacts, run_, count] = process.argv.slice(2);
const documents = Number(count);
const late = run_.endsWith('-late');
const manager = run_.replace(/-late$/, '');
// Whether a window manager runs now: a late one starts once the program's windows are open.
let managed = manager !== 'none' && !late;
harness.skipWithoutXvfbOrChromium();
const needs = ['/usr/bin/xdotool', ...(manager !== 'none' ? [`/usr/bin/${manager}`, '/usr/bin/wmctrl'] : [])];
if (manager === 'xfwm4')
  needs.push('/usr/bin/dbus-run-session');
for (const needed of needs) {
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
const pointTo = (left, top) => harness.movePointer(xvfb.display, left, top);
const wmctrl = (...args) => execFileSync('wmctrl', args.map(String), { env: { ...process.env, DISPLAY: xvfb.display } });
// The window that has the keyboard focus, as X has it.
const focusWindow = () => Number(execFileSync('xdotool', ['getwindowfocus'], { encoding: 'utf8',
  env: { ...process.env, DISPLAY: xvfb.display } }).trim());

// Every window on the screen by its title, mapped or not (a withdrawn window is still there).
function windowsByTitle() {
  const byTitle = new Map();
  for (const line of harness.unlessGone(() => x('xwininfo', '-root', '-tree'), '').split('\n')) {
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

// The top-level windows: the window manager's clients, or without one the root's children.
const topLevels = () => managed ? x('xprop', '-root', '_NET_CLIENT_LIST').match(/0x[0-9a-f]+/g) || []
  : [...x('xwininfo', '-root', '-children').matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => m[1]);

// The host's own window: the program's client window with the caption buttons.
function frameId(pid) {
  const list = topLevels();
  return list.find((id) => harness.unlessGone(() => x('xprop', '-id', id, '_NET_WM_PID'), '').includes(`= ${pid}`));
}

// A caption button, as the host lays them out: three of 46 pixels at the window's top right.
function clickButton(frame, which) {
  const right = frame.left + frame.width;
  const left = right - 46 * (3 - ['minimise', 'maximise', 'close'].indexOf(which)) + 23;
  pointTo(left, frame.top + 16);
  xdotool('click', '1');
}

// Without a window manager the whole screen is the work area.
function workArea() {
  const area = x('xprop', '-root', '_NET_WORKAREA').match(/= (\d+), (\d+), (\d+), (\d+)/);
  return area ? area.slice(1).map(Number) : [0, 0, 1366, 768];
}

function keepScreen(name) {
  const screen = harness.screenOf(readFileSync(path.join(work, 'screen', 'Xvfb_screen0')));
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(path.join(artifacts, name), harness.png(screen, { x: 0, y: 0, width: screen.width, height: screen.height }));
}

// A real drag from a point by steps, the pointer let go at the end.
async function drag(from, dx, dy) {
  pointTo(from[0], from[1]);
  xdotool('mousedown', '1');
  for (let step = 1; step <= 10; ++step) {
    pointTo(from[0] + dx * step / 10, from[1] + dy * step / 10);
    await harness.sleep(50);
  }
  xdotool('mouseup', '1');
}

try {
  mkdirSync(path.join(work, 'screen'));
  xvfb = await harness.startXvfb(path.join(work, 'screen'), '1366x768');
  // The window manager with a HOME of its own, so that no setting of the machine's reaches it.
  // xfwm4 needs a session bus; its compositor is of no use on Xvfb. The window manager leads a
  // process group of its own, which its end takes along.
  mkdirSync(path.join(work, 'wm-home'));
  // The bus listens in the test's folder: the machine's session configuration would leave its
  // socket in /tmp. It starts xfwm4's settings service, which holds its keys (Alt+F10).
  const busConfig = path.join(work, 'wm-home', 'bus.conf');
  writeFileSync(busConfig, `<busconfig><type>session</type><listen>unix:dir=${work}</listen><auth>EXTERNAL</auth>
<standard_session_servicedirs/><policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>\n`);
  const start = { icewm: ['/usr/bin/icewm'], openbox: ['/usr/bin/openbox'], fluxbox: ['/usr/bin/fluxbox'],
    xfwm4: ['/usr/bin/dbus-run-session', `--config-file=${busConfig}`, '--', '/usr/bin/xfwm4', '--compositor=off'] }[manager];
  const startWindowManager = async () => {
    windowManager = spawn(start[0], start.slice(1), { env: { ...process.env, DISPLAY: xvfb.display, HOME: path.join(work, 'wm-home'),
      XDG_CONFIG_HOME: path.join(work, 'wm-home', 'config'), XDG_CACHE_HOME: path.join(work, 'wm-home', 'cache') },
      stdio: 'ignore', detached: true });
    await harness.until('the window manager', () => x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK').includes('window id'), WAIT_MS);
  };
  if (managed)
    await startWindowManager();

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
  if (late) {
    // The program runs on a bare display; now the window manager starts and takes its windows.
    await harness.until('the host window\'s own window', () => frameId(run.child.pid), WAIT_MS);
    await startWindowManager();
    managed = true;
  }
  let frame = await harness.until('the host window\'s own window', () => frameId(run.child.pid), WAIT_MS);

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
  // The keyboard focus is on the view's window, as X has it.
  const focusOn = (index) => harness.until(`the keyboard focus on ${names[index]}`,
    () => focusWindow() === Number(viewWindows[index]), WAIT_MS).catch((error) => {
    throw new Error(`${error.message}; it is on 0x${focusWindow().toString(16)} (strip ${stripWindow}, frame ${frame}, views ${viewWindows})`);
  });

  // No window of the browser's own (its save, print or find dialog) shows.
  const noBrowserDialog = () => {
    const ours = new Set([frame, stripWindow, ...viewWindows].filter(Boolean).map(Number));
    const others = topLevels().filter((id) => !ours.has(Number(id)) && harness.unlessGone(() => xWindow(id).shown, false));
    assert.deepEqual(others.map((id) => harness.unlessGone(() => `${id} ${JSON.stringify(xWindow(id))} ` +
      x('xprop', '-id', id, 'WM_NAME', '_NET_WM_PID', 'WM_TRANSIENT_FOR', 'WM_CLASS'), `${id} gone`)), [],
      'a window not the program\'s shows');
  };

  let typings = 0;
  const typesInto = async (index) => {
    const word = 'Kq' + 'abcdefghijklmnopqrstuvwxyz'[typings++ % 26];
    await painted(editors[index]);
    await focusOn(index);
    console.log(`     the keyboard focus on 0x${focusWindow().toString(16)}, the view of ${names[index]}; "${word}" typed`);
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
    // A window manager that starts gives the focus where it likes: the user clicks into the page.
    if (late) {
      await painted(editors[active]);
      const view = xWindow(viewWindows[active]);
      pointTo(view.left + view.width / 2, view.top + view.height / 2);
      xdotool('click', '1');
    }
    await typesInto(active);
  });

  const clickTab = async (index) => {
    const bar = xWindow(stripWindow);
    const box = await strip.evaluate((i) => {
      const r = document.querySelectorAll('.tab .title')[i].getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    }, index);
    pointTo(bar.left + box.x, bar.top + box.y);
    xdotool('click', '1');
  };

  // A click into the shown page, as a user's before typing.
  const clickPage = (index) => {
    const view = xWindow(viewWindows[index]);
    pointTo(view.left + view.width / 2, view.top + view.height / 2);
    xdotool('click', '1');
  };

  // The tabs in turn, backwards with the typing straight after the click, then forwards with a
  // click into the page first.
  for (const [order, intoPage] of [[[...names.keys()].reverse(), false], [[...names.keys()], true]]) {
    for (const index of order) {
      await checks.check(`a click on the tab of ${names[index]}${intoPage ? ', then into its page,' : ''} shows its document alone, which takes the typing`, async () => {
        await clickTab(index);
        active = index;
        await shows(index);
        if (intoPage) {
          await painted(editors[index]);
          clickPage(index);
          await shows(index);
        }
        await typesInto(index);
      });
    }
  }

  // The pointer rests on the active tab, then clicks it. The browser asks the window manager to
  // activate the strip's window about half a second after a click (fluxbox grants it, four times
  // here; once elsewhere); after that the focus must still be the document's, and Ctrl+S must
  // open no dialog of the browser's.
  const restingClicks = manager === 'fluxbox' ? 4 : 1;
  for (let time = 1; time <= restingClicks; ++time) {
    await checks.check(`a click on the active tab (${time} of ${restingClicks}), the pointer resting on it, leaves the typing to its document`, async () => {
      const bar = xWindow(stripWindow);
      const box = await strip.evaluate(() => {
        const r = document.querySelector('.tab.active .title').getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      });
      pointTo(bar.left + box.x, bar.top + box.y);
      await harness.sleep(700);
      xdotool('click', '1');
      await harness.sleep(1500);
      await shows(active);
      await typesInto(active);
      noBrowserDialog();
    });
  }
  // The browser's request to activate the strip's window is granted by some window managers and
  // not by others, nor at once: here one that all grant, as a pager's, is sent, and the strip's
  // window seen to take the focus (xev reports it) before the focus must come back to the document.
  if (managed) {
    await checks.check('the strip\'s window activated by the window manager leaves the typing to the document', async () => {
      const events = spawn('stdbuf', ['-oL', 'xev', '-display', xvfb.display, '-id', stripWindow, '-event', 'focus', '-event', 'property'],
        { stdio: ['ignore', 'pipe', 'ignore'] });
      let reported = '';
      events.stdout.on('data', (data) => { reported += data; });
      try {
        // A property change of the test's reported (line by line): xev watches the window.
        await harness.until('xev to watch the strip', () => {
          x('xprop', '-id', stripWindow, '-f', '_TARNWICK_TEST_WATCHED', '8s', '-set', '_TARNWICK_TEST_WATCHED', 'yes');
          return reported.includes('_TARNWICK_TEST_WATCHED');
        }, WAIT_MS);
        xdotool('windowactivate', Number(stripWindow));
        await harness.until('the strip\'s window to take the focus', () => /^FocusIn event/m.test(reported), WAIT_MS);
      } finally {
        events.kill();
      }
      await shows(active);
      await typesInto(active);
      noBrowserDialog();
    });
  }
  // The last tab is active: the screen shows its document.
  keepScreen(`program_tabs_${run_}_${documents}_click.png`);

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
    keepScreen(`program_tabs_${run_}_${documents}_move.png`);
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

  // Maximised: the window manager says so, or without one the window fills the screen.
  const fills = (own) => {
    if (managed) {
      const state = x('xprop', '-id', frame, '_NET_WM_STATE');
      return state.includes('_NET_WM_STATE_MAXIMIZED_VERT') && state.includes('_NET_WM_STATE_MAXIMIZED_HORZ');
    }
    const area = workArea();
    return own.left === area[0] && own.top === area[1] && own.width === area[2] && own.height === area[3];
  };

  // The strip and the active document lie in the window, the document filling it below the strip.
  const inFrame = (what) => {
    const [own, bar, view] = [xWindow(frame), xWindow(stripWindow), xWindow(viewWindows[active])];
    for (const each of [bar, view])
      assert.ok(each.left >= own.left && each.top >= own.top && each.left + each.width <= own.left + own.width &&
        each.top + each.height <= own.top + own.height, `${what}: ${JSON.stringify(each)} lies outside the frame ${JSON.stringify(own)}`);
    assert.ok(view.top >= bar.top + bar.height && view.left + view.width === own.left + own.width &&
      view.top + view.height === own.top + own.height, `${what}: the document ${JSON.stringify(view)} does not fill the frame ${JSON.stringify(own)} below the strip`);
  };
  const fillsFrame = (what) => harness.until(`the views to fill the frame (${what})`, () => {
    try {
      inFrame(what);
      return true;
    } catch {
      return false;
    }
  }, WAIT_MS).catch(() => inFrame(what));

  // A point of the strip's empty band, on the screen.
  const stripBand = async (page = strip, window = stripWindow) => {
    const bar = xWindow(window);
    const from = await page.evaluate(() => {
      const r = document.getElementById('new').getBoundingClientRect();
      return { x: r.right + 60, y: 8 };
    });
    return [bar.left + from.x, bar.top + from.y].map(Math.round);
  };

  // A drag of the strip's band by so much: the window goes with it, as far as the pointer went
  // (a place on its way, read twice on a slow machine, is not the end), the keyboard focus back
  // on the document.
  const dragWindow = async (dx, dy) => {
    const before = xWindow(frame);
    await drag(await stripBand(), dx, dy);
    await harness.until('the window to move', async () => {
      const now = xWindow(frame);
      return now.left === before.left + dx && now.top === before.top + dy && focusWindow() === Number(viewWindows[active]);
    }, WAIT_MS).catch((error) => {
      throw new Error(`${error.message} by ${dx},${dy} from ${JSON.stringify(before)}: it is at ${JSON.stringify(xWindow(frame))}`);
    });
  };

  // The window is where it settles after a move: the same place read twice, as wanted.
  const settled = (window, wanted) => {
    let last = '';
    return harness.until('the window to settle', () => {
      const now = xWindow(window);
      const place = `${now.left},${now.top}`;
      const done = place === last && wanted(now);
      last = place;
      return done;
    }, WAIT_MS).catch((error) => {
      throw new Error(`${error.message}: it is at ${JSON.stringify(xWindow(window))}`);
    });
  };

  // Restored, the window is where it was before it filled the work area, at its size.
  const cameBack = (before) => harness.until('the window to come back', () => {
    const now = xWindow(frame);
    return now.left === before.left && now.top === before.top && now.width === before.width && now.height === before.height;
  }, WAIT_MS).catch((error) => {
    throw new Error(`${error.message} to ${JSON.stringify(before)}: it is at ${JSON.stringify(xWindow(frame))}`);
  });

  // The window manager's own maximise (its keys and menu do as wmctrl asks): the window is
  // maximised for the program too, so a drag of the strip leaves it and its views where they are,
  // and the caption button restores it. Before the program's own maximise, whose failure would
  // leave the window maximised for the program and the drag nothing to move.
  if (managed) {
    await checks.check('after the window manager\'s maximise, a drag of the strip and the restore button', async () => {
      const before = xWindow(frame);
      wmctrl('-i', '-r', frame, '-b', 'add,maximized_vert,maximized_horz');
      await harness.until('the window to fill the work area', () => fills(xWindow(frame)), WAIT_MS);
      await fillsFrame('maximised');
      await shows(active);
      await drag(await stripBand(), 60, 40);
      // Typed and saved after the drag: the host has handled the drag by then.
      await typesInto(active);
      assert.ok(fills(xWindow(frame)), `the window ${JSON.stringify(xWindow(frame))} no longer fills the work area`);
      inFrame('after the drag');
      clickButton(xWindow(frame), 'maximise');
      await cameBack(before);
      await shows(active);
      await typesInto(active);
    });

    // A drag, the window manager's maximise, a drag of the maximised window, its restore: the
    // window comes back where the first drag left it, the document under the strip every time.
    await checks.check('ten times a drag, the window manager\'s maximise, a drag and its restore', async () => {
      // The window keeps its size through all rounds: a step of the window manager's restore
      // followed late would leave it at the maximised width.
      const size = xWindow(frame);
      for (let round = 0; round < 10; ++round) {
        await dragWindow(round % 2 ? -20 : 20, round % 2 ? -10 : 10);
        const before = xWindow(frame);
        assert.deepEqual([before.width, before.height], [size.width, size.height], `the window's size before round ${round + 1}`);
        wmctrl('-i', '-r', frame, '-b', 'add,maximized_vert,maximized_horz');
        await harness.until('the window to fill the work area', () => fills(xWindow(frame)), WAIT_MS);
        await fillsFrame(`maximised, round ${round + 1}`);
        await drag(await stripBand(), 40, 30);
        wmctrl('-i', '-r', frame, '-b', 'remove,maximized_vert,maximized_horz');
        await cameBack(before);
        await fillsFrame(`restored, round ${round + 1}`);
      }
      await shows(active);
      await typesInto(active);
    });
  }

  // The window manager's maximise key, pressed while the document has the focus, maximises the
  // program's window, tabs and all; pressed again it restores it.
  if (manager === 'xfwm4' || manager === 'icewm') {
    await checks.check('the window manager\'s maximise key on the document maximises and restores the window', async () => {
      const before = xWindow(frame);
      await focusOn(active);
      xdotool('key', 'alt+F10');
      await harness.until('the window to fill the work area', () => fills(xWindow(frame)), WAIT_MS).catch((error) => {
        throw new Error(`${error.message}; the window ${JSON.stringify(xWindow(frame))} ${x('xprop', '-id', frame, '_NET_WM_STATE')}` +
          `the document ${JSON.stringify(xWindow(viewWindows[active]))} ${x('xprop', '-id', viewWindows[active], '_NET_WM_STATE')}`);
      });
      await fillsFrame('maximised by the key');
      await shows(active);
      keepScreen(`program_tabs_${run_}_${documents}_key.png`);
      await typesInto(active);
      xdotool('key', 'alt+F10');
      await cameBack(before);
      await fillsFrame('restored by the key');
      await shows(active);
      await typesInto(active);
    });
  }

  // The double click's own presses on the strip's band, after a drag, move nothing: the window
  // restored by the second double click is where it was.
  await checks.check('a drag, a double click on the strip\'s band and another bring the window back where it was', async () => {
    // Towards the screen's middle: the strip and the caption buttons stay on the screen.
    await dragWindow(xWindow(frame).left >= 60 ? -30 : 30, 20);
    const before = xWindow(frame);
    pointTo(...await stripBand());
    xdotool('click', '--repeat', '2', '--delay', '80', '1');
    await harness.until('the window to fill the work area', () => fills(xWindow(frame)), WAIT_MS);
    await fillsFrame('maximised by a double click');
    // 40 pixels on in the band: the browser counts presses at one place within its double-click
    // time as one run of clicks, which would make these the third and fourth.
    const [left, top] = await stripBand();
    pointTo(left + 40, top);
    xdotool('click', '--repeat', '2', '--delay', '80', '1');
    await cameBack(before);
    await fillsFrame('restored by a double click');
    await shows(active);
    await typesInto(active);
  });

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

  if (managed) {
    // Another workspace and back: the window shows as it was, its document with the focus.
    await checks.check('after a change of workspace and back', async () => {
      const desktops = Number((x('xprop', '-root', '_NET_NUMBER_OF_DESKTOPS').match(/= (\d+)/) || [0, 1])[1]);
      assert.ok(desktops >= 2, `the window manager has ${desktops} workspaces`);
      const on = (n) => harness.until(`workspace ${n}`, () => x('xprop', '-root', '_NET_CURRENT_DESKTOP').includes(`= ${n}`), WAIT_MS);
      xdotool('set_desktop', 1);
      await on(1);
      await harness.until('the window to go from the screen', () => !xWindow(frame).shown, WAIT_MS);
      xdotool('set_desktop', 0);
      await on(0);
      await shows(active);
      await typesInto(active);
    });
  }

  // Without a window manager nothing would show a minimised window again.
  if (managed) await checks.check('after minimise and activation', async () => {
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
    pointTo(bar.left + from.x, bar.top + from.y);
    xdotool('click', '--repeat', '2', '--delay', '80', '1');
    await harness.until('the window to fill the work area', () => fills(xWindow(frame)), WAIT_MS);
    await shows(active);
    await typesInto(active);
    const own = xWindow(frame);
    pointTo(own.left + 300, own.top + 2);
    xdotool('click', '--repeat', '2', '--delay', '80', '1');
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
    pointTo(bar.left + close.x, bar.top + close.y);
    xdotool('click', '1');
    await harness.until('the tab to close', () => strip.evaluate((n) => document.querySelectorAll('.tab').length === n, documents - 1), WAIT_MS);
    viewWindows[0] = null;
    const rest = viewWindows.slice(1);
    const want = 1;
    await harness.until(`only ${names[want]} shown`, () => xWindow(frame).shown &&
      rest.every((id, i) => xWindow(id).shown === (i + 1 === want)), WAIT_MS);
    assert.ok((await activeTab()).includes(names[want]), `the active tab is "${await activeTab()}"`);
    await typesInto(want);
  });

  // The last tab dragged off the strip and let go over the document opens in a window of its own,
  // which it belongs to from then on: it takes the typing at once; a click into the first
  // window's document, or on its band, gives the typing to that document; each window minimises
  // alone; the first window's close button leaves nothing of it on the screen.
  if (documents >= 3) {
    const first = { frame, strip: stripWindow };
    const moved = documents - 1;
    let second;
    let secondStrip;
    await checks.check('a tab dragged off the strip into a window of its own takes the typing at once', async () => {
      const bar = xWindow(stripWindow);
      const box = await strip.evaluate((i) => {
        const r = document.querySelectorAll('.tab .title')[i].getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      }, 1);
      await drag([bar.left + box.x, bar.top + box.y].map(Math.round), 0, 250);
      const frames = () => topLevels().filter((id) => harness.unlessGone(() => x('xprop', '-id', id, '_NET_WM_PID'), '')
        .includes(`= ${run.child.pid}`));
      second = await harness.until('the moved tab\'s own window', () => frames().find((id) => Number(id) !== Number(frame)), WAIT_MS);
      active = moved;
      await harness.until(`${names[moved]} shown in its window`, () => {
        const [own, view] = [xWindow(second), xWindow(viewWindows[moved])];
        return own.shown && view.shown && view.left >= own.left && view.top >= own.top &&
          view.left + view.width <= own.left + own.width && view.top + view.height <= own.top + own.height;
      }, WAIT_MS);
      await harness.until(`${names[1]} shown in the first window`, () => xWindow(frame).shown && xWindow(viewWindows[1]).shown, WAIT_MS);
      const strips = () => run.connected.contexts().flatMap((c) => c.pages()).filter((p) => p.url().includes('qtapp-tabstrip.html'));
      const secondStripPage = await harness.until('the second window\'s strip', () => strips().find((p) => p !== strip), WAIT_MS);
      secondStrip = await windowIdOf(secondStripPage);
      keepScreen(`program_tabs_${run_}_${documents}_moved.png`);
      await typesInto(moved);
      // The two windows lie over each other: the new one goes to the bottom right, the first
      // one to the top left, as far as the window manager lets them (the work area's edges).
      const at = xWindow(second);
      await drag(await stripBand(secondStripPage, secondStrip), 140 - at.left, 380 - at.top);
      await settled(second, (now) => now.left > at.left && now.top > at.top);
      // By the band above its strip: the new window may lie over the strip's.
      const was = xWindow(frame);
      await drag([was.left + 300, was.top + 2], -was.left, -was.top);
      await settled(frame, (now) => now.left < was.left && now.top < was.top);
      // The press on its band gave the first window the typing.
      active = 1;
      await typesInto(1);
    });
    // A point of a window's document that the other window leaves clear.
    const clearOf = (index, other) => {
      const [view, over] = [xWindow(viewWindows[index]), xWindow(other)];
      const point = index === moved ? [over.left + over.width + 30, view.top + 100] : [Math.round((view.left + over.left) / 2), view.top + 100];
      assert.ok(point[0] < over.left || point[0] >= over.left + over.width || point[1] < over.top || point[1] >= over.top + over.height,
        `the other window ${JSON.stringify(over)} lies over ${point} of ${JSON.stringify(view)}`);
      return point;
    };
    await checks.check('a click into the first window\'s document, then on its band, gives it the typing', async () => {
      pointTo(...clearOf(1, second));
      xdotool('click', '1');
      await typesInto(1);
      const own = xWindow(frame);
      pointTo(own.left + 300, own.top + 2);
      xdotool('click', '1');
      await typesInto(1);
      pointTo(...clearOf(moved, frame));
      xdotool('click', '1');
      await typesInto(moved);
    });
    if (managed) {
      await checks.check('each window minimises alone, with its own documents', async () => {
        const windowsOf = [[frame, stripWindow, viewWindows[1]], [second, secondStrip, viewWindows[moved]]];
        for (const [which, index] of [[0, 1], [1, moved]]) {
          // Raised first: the other window may lie over its caption buttons.
          xdotool('windowactivate', Number(windowsOf[which][0]));
          await harness.until(`window ${which + 1} on top`, () => focusWindow() === Number(viewWindows[index]), WAIT_MS);
          clickButton(xWindow(windowsOf[which][0]), 'minimise');
          await harness.until(`window ${which + 1} minimised alone`, () => windowsOf[which].every((id) => !xWindow(id).shown) &&
            windowsOf[1 - which].every((id) => xWindow(id).shown), WAIT_MS).catch((error) => {
            throw new Error(`${error.message}; shown: ${JSON.stringify(windowsOf.map((ids) => ids.map((id) => xWindow(id).shown)))}`);
          });
          xdotool('windowactivate', Number(windowsOf[which][0]));
          await harness.until(`window ${which + 1} shown again`, () => windowsOf.flat().every((id) => xWindow(id).shown), WAIT_MS);
          active = index;
          await typesInto(index);
        }
      });
    }
    await checks.check('the first window\'s close button leaves nothing of it on the screen', async () => {
      clickButton(xWindow(frame), 'close');
      const gone = (id) => !harness.unlessGone(() => xWindow(id).shown, false);
      await harness.until('the first window, its strip and its document to go', () => [first.frame, first.strip, viewWindows[1]].every(gone), WAIT_MS)
        .catch((error) => {
          throw new Error(`${error.message}; shown: ${JSON.stringify([first.frame, first.strip, viewWindows[1]].map((id) => !gone(id)))}`);
        });
      assert.equal(run.child.exitCode, null, 'the program ended with its first window');
      assert.ok([second, secondStrip, viewWindows[moved]].every((id) => xWindow(id).shown), 'the moved tab\'s window went too');
      keepScreen(`program_tabs_${run_}_${documents}_closed.png`);
      frame = second;
      active = moved;
      await typesInto(moved);
    });
  }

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
      process.kill(-windowManager.pid, 'SIGKILL'); // a window manager may hang on its own end
  };
  await harness.endRun({ browsers, programs, afterPrograms: stopWindowManager, checks, logs, xvfb, folders: [work, tmp] });
}
checks.end();
