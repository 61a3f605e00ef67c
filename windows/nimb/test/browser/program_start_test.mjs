// Starts of the program as a user meets them (under Xvfb, its views in Debian's Chromium):
// - two programs on one HOME, each on a file: both show their file, and both end with 0;
// - a file that does not exist, a folder, a FIFO or /dev/zero named as the file: the editor page's
//   notice and standard error give the reason, and the program ends normally;
// - a run killed with SIGKILL leaves its browser's scratch folder; the next start removes it;
// - screens of 1280x1024, and of 1366x768 whose window manager keeps a panel of 40 pixels along
//   its top: every window of the program lies inside the work area.
// Exits 77 (skipped) without Xvfb or Chromium.
// Usage: node program_start_test.mjs <program> <document>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, constants, copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import * as harness from './program_harness.mjs';

const [program, documentFixture] = process.argv.slice(2);
harness.skipWithoutXvfbOrChromium();

const WAIT_MS = 15000;
const ENDS_WITHIN_MS = 20000;

const work = mkdtempSync(path.join(tmpdir(), 'tarnwick-start-'));
const tmps = [];
const logs = { out: '', err: '' };
const checks = new harness.Checks();
const programs = [];
const browsers = [];
let xvfb;

// A user: a HOME of its own, and a TMPDIR short enough to hold the browser's scratch folder.
function newUser(name) {
  const home = path.join(work, name, 'home');
  mkdirSync(home, { recursive: true });
  const tmp = mkdtempSync('/tmp/tarnwick-tmp-');
  tmps.push(tmp);
  return { home, tmp };
}

function noteCopy(name) {
  const file = path.join(work, name);
  copyFileSync(documentFixture, file);
  return file;
}

async function start(file, user, display = xvfb.display) {
  const runWork = harness.makeWorkFolder('run-', work);
  const run = await harness.startProgram(program, file, { display, work: runWork, logs, user });
  programs.push(run.child);
  browsers.push(run.connected);
  return { ...run, browser: run.connected };
}

// The editor page of the file, once it has drawn the document.
async function shownDocument(run, file) {
  const editor = await harness.until(path.basename(file), () =>
    run.browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().includes('mirl.html') &&
      decodeURIComponent(p.url()).includes(path.basename(file))));
  await editor.waitForFunction(() => {
    const pixel = document.getElementById('document').getContext('2d').getImageData(0, 0, 1, 1).data;
    return pixel[0] !== 232 || pixel[1] !== 232 || pixel[2] !== 232;
  }, null, { timeout: WAIT_MS });
  return editor;
}

async function endsWithZero(run) {
  await run.browser.close().catch(() => {});
  run.child.kill('SIGTERM');
  const result = await harness.exitWithin(run.exited, ENDS_WITHIN_MS);
  assert.ok(result, `still running ${ENDS_WITHIN_MS} ms after SIGTERM`);
  assert.deepEqual(result, { code: 0, signal: null });
}

// The browser window that shows a page, in screen pixels.
async function boundsOf(browser, page) {
  const session = await browser.newBrowserCDPSession();
  const { targetInfo } = await (await page.context().newCDPSession(page)).send('Target.getTargetInfo');
  return (await session.send('Browser.getWindowForTarget', { targetId: targetInfo.targetId })).bounds;
}

// The program on a screen of that size, whose window manager gives that work area ([x, y, width,
// height]; the whole screen when null): its strip and document windows lie inside the work area.
async function onScreen(size, workArea) {
  const [width, height] = size.split('x').map(Number);
  const area = workArea || [0, 0, width, height];
  if (workArea)
    execFileSync('xprop', ['-display', xvfb.display, '-root', '-f', '_NET_WORKAREA', '32c', '-set', '_NET_WORKAREA', workArea.join(', ')]);
  const file = noteCopy(`note on ${size}.txt`);
  const run = await start(file, newUser('screen-' + size));
  const editor = await shownDocument(run, file);
  const strip = await harness.pageNamed(run.browser, 'qtapp-tabstrip.html');
  for (const page of [strip, editor]) {
    const box = await boundsOf(run.browser, page);
    const inside = box.left >= area[0] && box.top >= area[1] && box.left + box.width <= area[0] + area[2] &&
      box.top + box.height <= area[1] + area[3];
    assert.ok(inside, `${page.url().split('?')[0]} at ${JSON.stringify(box)} is not inside ${area}`);
  }
  await endsWithZero(run);
}

// Whether something holds the FIFO open for reading: a writer's open that does not wait finds
// no reader otherwise.
function fifoHasReader(fifo) {
  try {
    closeSync(openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK));
    return true;
  } catch (error) {
    if (error.code === 'ENXIO')
      return false;
    throw error;
  }
}

const scratchFolders = (user) => readdirSync(user.tmp).filter((name) => name.startsWith('tarnwick-browser-'));

try {
  mkdirSync(path.join(work, 'screen'));
  xvfb = await harness.startXvfb(path.join(work, 'screen'));

  await checks.check('two programs on one HOME each show their file, and both end with 0', async () => {
    const user = newUser('shared');
    const first = noteCopy('first note.txt');
    const second = noteCopy('second note.txt');
    const one = await start(first, user);
    await shownDocument(one, first);
    const two = await start(second, user);
    await shownDocument(two, second);
    // The first still shows its own.
    await shownDocument(one, first);
    await endsWithZero(two);
    await endsWithZero(one);
    assert.deepEqual(readdirSync(user.tmp), [], 'left in TMPDIR');
  });

  // What is named as the file, and what the notice says of it. Only a regular file is read: a
  // FIFO is never opened (a writer's open then finds no reader), /dev/zero never read without end.
  const unopenable = [
    ['a file that does not exist', () => path.join(work, 'missing.odt'), /missing\.odt.*No such file or directory/],
    ['a folder', () => {
      const folder = path.join(work, 'Reports 2026.odt');
      mkdirSync(folder);
      return folder;
    }, /Cannot open '.*\/Reports 2026\.odt': Is a directory/],
    ['a FIFO', () => {
      const fifo = path.join(work, 'pipe.odt');
      execFileSync('mkfifo', [fifo]);
      return fifo;
    }, /pipe\.odt.*is not a regular file/],
    ['/dev/zero', () => '/dev/zero', /Cannot open '\/dev\/zero': .*is not a regular file/],
  ];
  for (const [what, make, reason] of unopenable) {
    await checks.check(`${what} as the file: the page's notice and standard error say why, and the end is normal`, async () => {
      const file = make();
      const errorsBefore = logs.err.length;
      const run = await start(file, newUser('unopenable'));
      const editor = await harness.pageNamed(run.browser, 'mirl.html');
      await editor.waitForSelector('#notice', { state: 'visible', timeout: WAIT_MS });
      const notice = await editor.textContent('#notice-text');
      assert.match(notice, reason);
      await harness.until('the reason on standard error', () =>
        logs.err.slice(errorsBefore).split('\n').some((line) => line.startsWith('error: ') && line.includes(notice)));
      if (what === 'a FIFO')
        assert.ok(!fifoHasReader(file), 'the program holds the FIFO open');
      await endsWithZero(run);
    });
  }

  await checks.check('a killed run\'s scratch folder is gone after the next start', async () => {
    const user = newUser('killed');
    const file = noteCopy('killed note.txt');
    const killed = await start(file, user);
    await shownDocument(killed, file);
    const [left] = scratchFolders(user);
    assert.ok(left, 'the run has no scratch folder');
    await killed.browser.close().catch(() => {});
    killed.child.kill('SIGKILL');
    await killed.exited;
    assert.ok(existsSync(path.join(user.tmp, left)), 'a killed run removed its scratch folder');
    const next = await start(file, user);
    await shownDocument(next, file);
    assert.ok(!existsSync(path.join(user.tmp, left)), 'the killed run\'s scratch folder is still there: ' + left);
    assert.equal(scratchFolders(user).length, 1);
    await endsWithZero(next);
  });

  await harness.stopXvfb(xvfb);
  xvfb = null;
  for (const [size, workArea] of [['1280x1024', null], ['1366x768', [0, 40, 1366, 688]]]) {
    await checks.check(`on a ${size} screen every window lies inside the work area`, async () => {
      const screen = path.join(work, 'screen-' + size);
      mkdirSync(screen);
      xvfb = await harness.startXvfb(screen, size);
      try {
        await onScreen(size, workArea);
      } finally {
        await harness.stopXvfb(xvfb);
        xvfb = null;
      }
    });
  }
} catch (error) {
  checks.fail('', error);
} finally {
  await harness.endRun({ browsers, programs, checks, logs, xvfb, folders: [work, ...tmps] });
}
checks.end();
