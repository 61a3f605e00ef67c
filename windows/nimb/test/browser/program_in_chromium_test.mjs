// The program as a user sees it: under Xvfb with its views in Debian's Chromium, watched over
// the debugging port. Opens a copy of a small note, checks that the tab strip and the document
// show as app windows placed as one host window, compares the editor page's canvas with the
// stand-in core's painting, types a character, closes the window and checks the saved file.
// Keeps a screenshot of the window in the artifacts folder; nothing of this run is an error on
// standard error. Then opens a missing file and closes
// its window as a user would: the program ends with 0, and standard error holds only why the file
// did not open. Each run has a HOME whose data folder is
// longer than 60 characters and a TMPDIR of its own: at its end the browser must have quit (its
// own record of how it ended says so), leaving no lock and nothing in TMPDIR; and only the
// program's views may ever show on the screen (X's own record of the windows mapped, from xev).
// Exits 77 (skipped) without Xvfb or Chromium.
// Usage: node program_in_chromium_test.mjs <program> <core painting program> <document> <artifacts folder>
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import * as harness from './program_harness.mjs';
import { Checks, killProgram, makeWorkFolder, printProgramLogs, sleep, startXvfb, stopXvfb, until } from './program_harness.mjs';

const [program, corePainting, documentFixture, artifacts] = process.argv.slice(2);
harness.skipWithoutXvfbOrChromium();

const TILE = 256;
const TILE_TWIPS = 3840;
const SCALE = TILE_TWIPS / TILE;
const BACKGROUND = [232, 232, 232, 255]; // the page's fill where no tile is drawn
const TYPED = 'X';

// The core's painting of the canvas's area, premultiplied RGBA, after typing `typed`.
const paintings = new Map();
function corePaintingOf(file, width, height, typed) {
  const key = `${width}x${height}:${typed}`;
  if (!paintings.has(key)) {
    const output = execFileSync(corePainting, [file, String(width), String(height), typed], { maxBuffer: 1 << 26 });
    const end = output.indexOf(10);
    paintings.set(key, { size: JSON.parse(output.subarray(0, end).toString()), pixels: output.subarray(end + 1) });
  }
  return paintings.get(key);
}

async function canvasOf(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById('document');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let binary = '';
    for (let i = 0; i < data.length; i += 0x8000)
      binary += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
    return { width: canvas.width, height: canvas.height, rgba: btoa(binary) };
  });
}

// Differences between the canvas (read back unpremultiplied) and the core's painting: where the
// page has tiles, the canvas premultiplied again equals the core's pixels; elsewhere the page's fill.
function differences(canvas, core) {
  const rgba = Buffer.from(canvas.rgba, 'base64');
  const covered = (pixels, twips) => Math.min(pixels, Math.ceil(Math.min(twips, pixels * SCALE) / TILE_TWIPS) * TILE);
  const coveredWidth = covered(canvas.width, core.size.width);
  const coveredHeight = covered(canvas.height, core.size.height);
  let count = 0;
  let first = '';
  for (let y = 0; y < canvas.height; ++y) {
    for (let x = 0; x < canvas.width; ++x) {
      const at = (y * canvas.width + x) * 4;
      const alpha = rgba[at + 3];
      const seen = [0, 1, 2].map((c) => Math.round(rgba[at + c] * alpha / 255)).concat(alpha);
      const wanted = x < coveredWidth && y < coveredHeight ? [...core.pixels.subarray(at, at + 4)] : BACKGROUND;
      if (seen.some((v, c) => v !== wanted[c])) {
        if (!count++)
          first = `(${x}, ${y}): ${seen} instead of ${wanted}`;
      }
    }
  }
  return count ? `${count} pixels differ, first at ${first}` : '';
}

async function canvasMatches(page, file, typed) {
  let last = '';
  try {
    await until('the canvas to equal the core\'s painting', async () => {
      const canvas = await canvasOf(page);
      last = differences(canvas, corePaintingOf(file, canvas.width, canvas.height, typed));
      return !last;
    });
  } catch (error) {
    throw new Error(error.message + ': ' + last);
  }
}

// The browser window that shows a page, in screen pixels.
async function boundsOf(browser, page) {
  const session = await browser.newBrowserCDPSession();
  const { targetInfo } = await (await page.context().newCDPSession(page)).send('Target.getTargetInfo');
  return (await session.send('Browser.getWindowForTarget', { targetId: targetInfo.targetId })).bounds;
}

// The screen area of the window: the union of its views' browser windows.
async function windowBox(browser, pages, screen) {
  const boxes = [];
  for (const page of pages)
    boxes.push(await boundsOf(browser, page));
  const left = Math.max(0, Math.min(...boxes.map((b) => b.left)));
  const top = Math.max(0, Math.min(...boxes.map((b) => b.top)));
  const right = Math.min(screen.width, Math.max(...boxes.map((b) => b.left + b.width)));
  const bottom = Math.min(screen.height, Math.max(...boxes.map((b) => b.top + b.height)));
  return { x: left, y: top, width: right - left, height: bottom - top };
}

// ---- what a run leaves behind, and the windows the screen shows --------------------------------
const SCRATCH_NAME = '/tarnwick-browser-XXXXXX'; // the browser's scratch folder, made in a short TMPDIR
const runTmps = [];

// A user of the run: a HOME whose data folder is longer than 60 characters, and a TMPDIR of its own
// short enough that the browser's scratch folder is made in it, where the test sees it.
function newUser(name) {
  const home = path.join(work, name, 'home-of-a-user');
  mkdirSync(home, { recursive: true });
  const udf = path.join(home, '.local', 'share', 'Tarnwick Office Preview', 'UDF');
  assert.ok(path.dirname(udf).length > 60, 'the data folder is too short: ' + udf);
  // In /tmp, where the browser's own fallback goes: short enough whatever the test's TMPDIR is.
  const tmp = mkdtempSync(path.join('/tmp', 'tarnwick-tmp-'));
  runTmps.push(tmp);
  assert.ok(tmp.length + SCRATCH_NAME.length <= 60, 'TMPDIR is too long to hold the browser\'s scratch folder: ' + tmp);
  return { home, udf, tmp };
}

// What the run's browser left: killed instead of quitting (its profile then does not record a
// normal exit), its singleton lock and socket links, anything in TMPDIR.
function leftoversOf(user) {
  const problems = [];
  let exitType = 'no profile';
  try {
    exitType = JSON.parse(readFileSync(path.join(user.udf, 'Default', 'Preferences'), 'utf8')).profile?.exit_type;
  } catch (error) {
    exitType = error.code || error.message;
  }
  if (exitType !== 'Normal')
    problems.push(`the browser did not quit (its exit type: ${exitType})`);
  for (const name of readdirSync(user.udf).filter((n) => n.startsWith('Singleton')))
    problems.push('left in the data folder: ' + name);
  for (const name of readdirSync(user.tmp, { recursive: true }))
    problems.push('left in TMPDIR: ' + name);
  return problems;
}

// xev's record of the screen's top-level windows: created, configured, mapped, unmapped, destroyed.
function watchWindows(display) {
  const child = spawn('stdbuf', ['-oL', 'xev', '-display', display, '-root', '-event', 'substructure', '-event', 'property'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const watch = { child, text: '', marks: 0 };
  child.stdout.on('data', (data) => { watch.text += data; });
  return watch;
}

// Every event X sent before now is in the watch's text: a root property set now comes after them.
// Set again until xev reports it, since xev may not be listening yet at the first.
async function settle(watch) {
  const mark = `TARNWICK_MARK_${++watch.marks}`;
  const set = () => new Promise((resolve, reject) => execFile('xprop',
    ['-display', xvfb.display, '-root', '-f', mark, '8s', '-set', mark, 'x'], (error) => (error ? reject(error) : resolve())));
  await until('xev to report ' + mark, async () => {
    await set();
    return until(mark, () => watch.text.includes(`(${mark})`), 1000).catch(() => false);
  });
}

// The windows (not override-redirect) that were ever, and are now, mapped within the screen.
function shownWindows(text) {
  const windows = new Map();
  const ever = new Set();
  for (const block of text.split(/\n\s*\n/)) {
    const kind = /^(\w+) event/.exec(block.trim())?.[1];
    const id = /(?:parent|event) 0x[0-9a-f]+, window (0x[0-9a-f]+)/.exec(block)?.[1];
    if (!id)
      continue;
    const geometry = /\((-?\d+),(-?\d+)\), width (\d+), height (\d+)/.exec(block);
    const window = windows.get(id) || { mapped: false, override: false, box: [0, 0, 0, 0] };
    windows.set(id, window);
    if (geometry)
      window.box = geometry.slice(1).map(Number);
    if (/override YES/.test(block))
      window.override = true;
    if (kind === 'MapNotify')
      window.mapped = true;
    else if (kind === 'UnmapNotify' || kind === 'DestroyNotify')
      window.mapped = false;
    const [x, y, width, height] = window.box;
    if (window.mapped && !window.override && x < 1920 && y < 1080 && x + width > 0 && y + height > 0)
      ever.add(id);
  }
  const now = [...windows].filter(([id, w]) => w.mapped && ever.has(id) && !w.override).map(([id]) => id);
  return { ever: [...ever], now };
}

// ---- the run -----------------------------------------------------------------------------------
const work = makeWorkFolder('tarnwick-program-');
const file = path.join(work, path.basename(documentFixture));
copyFileSync(documentFixture, file);
const original = readFileSync(file, 'utf8');

let xvfb;
let windowWatch;
let secondUser;
let host;
let second;
let browser;
const logs = { out: '', err: '' };
const checks = new Checks();
const check = (name, body) => checks.check(name, body);
// The program on a file as the user (HOME and TMPDIR are the user's own).
const startProgram = (document, user) => harness.startProgram(program, document, { display: xvfb.display, work, logs, user });
const jailRootsOf = (run) => harness.jailRootsOf(program, run);
const pageNamed = (name) => harness.pageNamed(browser, name);

try {
  xvfb = await startXvfb(path.join(work, 'screen'));
  windowWatch = watchWindows(xvfb.display);
  await settle(windowWatch);
  const firstUser = newUser('first');
  let exited;
  ({ child: host, exited, connected: browser } = await startProgram(file, firstUser));
  const strip = await pageNamed('qtapp-tabstrip.html');
  const editor = await pageNamed('mirl.html');

  await check('the strip shows the document\'s tab, unmodified', async () => {
    await strip.waitForFunction((name) => [...document.querySelectorAll('.tab .title')].some((t) => t.textContent === name),
      path.basename(file), { timeout: 15000 });
    assert.equal(await strip.locator('.tab .modified').count(), 0);
  });

  await check('strip and document are app windows forming one host window', async () => {
    // The host's strip band is 36 pixels high at 96 dpi; the document fills the client area below.
    const stripBox = await until('the strip placed', async () => {
      const box = await boundsOf(browser, strip);
      return box.height === 36 ? box : null;
    });
    const editorBox = await boundsOf(browser, editor);
    assert.equal(editorBox.left, stripBox.left);
    assert.equal(editorBox.top, stripBox.top + stripBox.height);
    assert.ok(stripBox.width > 0 && stripBox.width <= editorBox.width);
    assert.ok(editorBox.left + editorBox.width <= 1920 && editorBox.top + editorBox.height <= 1080);
    // No address bar, no tab strip: each page fills its browser window.
    for (const [page, box] of [[strip, stripBox], [editor, editorBox]])
      assert.deepEqual(await page.evaluate(() => [window.innerWidth, window.innerHeight]), [box.width, box.height]);
  });

  await check('no window of the browser\'s own: only the program\'s frame and views were ever on the screen', async () => {
    await settle(windowWatch);
    const shown = shownWindows(windowWatch.text);
    // The program's own frame holds the caption buttons, with or without a window manager.
    const isFrame = (id) => {
      try {
        return execFileSync('xprop', ['-display', xvfb.display, '-id', id, 'WM_CLASS']).toString().includes('"tarnwick", "Tarnwick"');
      } catch {
        return false; // gone
      }
    };
    const frames = shown.now.filter(isFrame);
    const now = shown.now.filter((id) => !frames.includes(id));
    const ever = shown.ever.filter((id) => !frames.includes(id));
    const { targetInfos } = await (await browser.newBrowserCDPSession()).send('Target.getTargets');
    const pages = targetInfos.filter((t) => t.type === 'page').map((t) => t.url.split('?')[0]);
    // One frame; the strip and the document, each in a window of its own.
    assert.equal(frames.length, 1, `frames on the screen now: ${frames.join(' ')}`);
    assert.equal(now.length, 2, `windows on the screen now: ${now.join(' ')}`);
    assert.equal(ever.length, 2, `windows ever on the screen: ${ever.join(' ')}`);
    assert.deepEqual(pages.map((url) => path.basename(url)).sort(), ['mirl.html', 'qtapp-tabstrip.html'], pages.join(' '));
  });

  await check('the editor page\'s canvas is the core\'s painting', async () => {
    await canvasMatches(editor, file, '');
  });

  await check('a typed character comes back as deltas, is drawn and marks the tab modified', async () => {
    await editor.evaluate(() => {
      window.heardHeads = [];
      const handle = window.TheFakeWebSocket.onmessage;
      window.TheFakeWebSocket.onmessage = (event) => {
        window.heardHeads.push(String(event.data).split(/[ \n]/)[0]);
        handle(event);
      };
    });
    await editor.focus('#document');
    await editor.keyboard.type(TYPED);
    await canvasMatches(editor, file, TYPED);
    const { width, height } = await canvasOf(editor);
    assert.notDeepEqual(corePaintingOf(file, width, height, TYPED).pixels, corePaintingOf(file, width, height, '').pixels);
    assert.ok((await editor.evaluate(() => window.heardHeads)).includes('delta:'), 'no "delta:" message');
    await strip.waitForSelector('.tab .modified', { timeout: 10000 });
  });

  await check('a screenshot of the window is kept', async () => {
    // Each view above the other windows of the screen.
    for (const page of [editor, strip])
      await page.bringToFront();
    await sleep(300);
    const screen = harness.screenOf(readFileSync(path.join(work, 'screen', 'Xvfb_screen0')));
    const box = await windowBox(browser, [strip, editor], screen);
    assert.ok(box.width > 0 && box.height > 0);
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(path.join(artifacts, 'program_in_chromium.png'), harness.png(screen, box));
  });

  await check('closing the window saves the edit and the program ends with 0', async () => {
    // The program closes its windows on SIGTERM as their close buttons do (WM_CLOSE); the
    // stand-in windows have no button of their own on the X screen.
    host.kill('SIGTERM');
    const result = await Promise.race([exited, sleep(20000).then(() => null)]);
    assert.ok(result, 'still running 20 s after the window closed');
    assert.deepEqual(result, { code: 0, signal: null });
    assert.equal(readFileSync(file, 'utf8'), TYPED + original);
    assert.deepEqual(jailRootsOf(host), [], 'the jail root outlived the run');
  });

  await check('a normal close prints no error', async () => {
    assert.deepEqual(logs.err.split('\n').filter((line) => line.startsWith('error:')), []);
  });

  await check('its browser quit with it and left nothing of the run', async () => {
    assert.deepEqual(leftoversOf(firstUser), []);
  });

  await check('a document that cannot be opened: closing its window ends the program with 0', async () => {
    await browser.close().catch(() => {});
    browser = null;
    let ended;
    secondUser = newUser('second');
    const errorsBefore = logs.err.length;
    ({ child: second, exited: ended, connected: browser } = await startProgram(path.join(work, 'missing.odt'), secondUser));
    const page = await pageNamed('mirl.html');
    // The page warns of the server's error line on its console; the console domain replays it.
    const pageSession = await page.context().newCDPSession(page);
    let failed = false;
    pageSession.on('Console.messageAdded', ({ message }) => {
      failed = failed || message.text.startsWith('error: cmd=load kind=faileddocloading');
    });
    await pageSession.send('Console.enable');
    await until('the load to fail', () => failed);
    // The user has read why in the page's notice, which standard error repeats.
    await page.waitForSelector('#notice', { state: 'visible', timeout: 10000 });
    await until('the reason on standard error', () => logs.err.slice(errorsBefore).includes('missing.odt'));
    // The user closes the window: its browser window goes.
    const session = await browser.newBrowserCDPSession();
    const { targetInfo } = await pageSession.send('Target.getTargetInfo');
    await session.send('Target.closeTarget', { targetId: targetInfo.targetId });
    const result = await Promise.race([ended, sleep(10000).then(() => null)]);
    assert.ok(result, 'still running 10 s after its window closed');
    assert.deepEqual(result, { code: 0, signal: null });
    assert.deepEqual(jailRootsOf(second), [], 'the jail root outlived the run');
    // Closing the window printed no error: the only one is why the file did not open.
    const errors = logs.err.slice(errorsBefore).split('\n').filter((line) => line.startsWith('error:'));
    assert.equal(errors.length, 1, errors.join('\n'));
    assert.match(errors[0], /missing\.odt.*No such file or directory/);
  });

  await check('after the failed load too, its browser quit with it and left nothing of the run', async () => {
    assert.ok(secondUser, 'the second run did not start');
    assert.deepEqual(leftoversOf(secondUser), []);
  });
} catch (error) {
  checks.fail('', error);
} finally {
  if (browser)
    await browser.close().catch(() => {});
  for (const program of [host, second])
    await killProgram(program);
  if (checks.failures)
    printProgramLogs(logs);
  if (windowWatch && windowWatch.child.exitCode === null) {
    const gone = new Promise((resolve) => windowWatch.child.on('exit', resolve));
    windowWatch.child.kill('SIGTERM');
    await gone;
  }
  if (xvfb)
    await stopXvfb(xvfb);
  for (const tmp of [work, ...runTmps])
    rmSync(tmp, { recursive: true, force: true });
}
checks.end();
