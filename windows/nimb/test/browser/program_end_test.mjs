// SIGTERM ends the program within a bound whatever its browser or page does (under Xvfb, its
// views in Debian's Chromium): a user types into a copy of a small note, then the browser stops
// answering (SIGSTOP of its process group) or the editor page's script runs an endless loop, and
// SIGTERM follows. The windows cannot close, and still the program ends with 0 within the bound,
// the typed text saved, and the browser's scratch folder gone. A normal end is timed beside them,
// and so are the ends of a closed terminal: SIGHUP, and the program started on a pseudo-terminal
// whose master side closes (its later writes to the terminal fail).
// Exits 77 (skipped) without Xvfb or Chromium.
// Usage: node program_end_test.mjs <program> <document>
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as harness from './program_harness.mjs';

const [program, documentFixture] = process.argv.slice(2);
const ptyLauncher = path.join(path.dirname(fileURLToPath(import.meta.url)), 'pty_launcher.py');
harness.skipWithoutXvfbOrChromium();

// From SIGTERM to the program's exit.
const ENDS_WITHIN_MS = 10000;
const WAIT_MS = 15000;

const work = mkdtempSync(path.join(tmpdir(), 'tarnwick-end-'));
const tmps = [];
const original = readFileSync(documentFixture, 'utf8');
const logs = { out: '', err: '' };
const checks = new harness.Checks();
const stopped = []; // browser groups the test stopped, let go again at its end
let xvfb;
const programs = [];

// The program on a copy of the note, with a TMPDIR of its own short enough to hold the browser's
// scratch folder; its pages once the document is drawn.
async function openNote(name, launcher = []) {
  const runWork = harness.makeWorkFolder(name + '-', work);
  const file = path.join(runWork, 'documents', path.basename(documentFixture));
  copyFileSync(documentFixture, file);
  const tmp = mkdtempSync('/tmp/tarnwick-tmp-');
  tmps.push(tmp);
  const user = { home: path.join(runWork, 'home'), tmp };
  const { child, exited, connected } = await harness.startProgram(program, file, { display: xvfb.display, work: runWork, logs, user, launcher });
  programs.push(child);
  const strip = await harness.pageNamed(connected, 'qtapp-tabstrip.html');
  const editor = await harness.pageNamed(connected, 'mirl.html');
  await editor.waitForFunction(() => {
    const pixel = document.getElementById('document').getContext('2d').getImageData(0, 0, 1, 1).data;
    return pixel[0] !== 232 || pixel[1] !== 232 || pixel[2] !== 232;
  }, null, { timeout: WAIT_MS });
  return { child, exited, browser: connected, strip, editor, file, tmp };
}

// Typed into the page; the tab's modified mark says the server has it.
async function type(run, text) {
  await run.editor.focus('#document');
  await run.editor.keyboard.type(text);
  await run.strip.waitForSelector('.tab .modified', { timeout: WAIT_MS });
}

// SIGTERM (or another end): the program ends with 0 within the bound, the typed text saved,
// nothing left in TMPDIR.
async function endsWithin(run, typed, what = 'SIGTERM', end = () => run.child.kill('SIGTERM')) {
  const sent = Date.now();
  end();
  const result = await harness.exitWithin(run.exited, ENDS_WITHIN_MS);
  const took = Date.now() - sent;
  assert.ok(result, `still running ${ENDS_WITHIN_MS} ms after ${what}`);
  console.log(`     ended ${took} ms after ${what}`);
  assert.deepEqual(result, { code: 0, signal: null });
  assert.equal(readFileSync(run.file, 'utf8'), typed + original);
  assert.deepEqual(readdirSync(run.tmp), [], 'left in TMPDIR');
}

try {
  mkdirSync(path.join(work, 'screen'));
  xvfb = await harness.startXvfb(path.join(work, 'screen'));

  await checks.check('a normal end: the windows close, the edit is saved', async () => {
    const run = await openNote('normal');
    await type(run, 'N');
    await run.browser.close();
    await endsWithin(run, 'N');
  });

  await checks.check('SIGHUP: the windows close, the edit is saved', async () => {
    const run = await openNote('hangup');
    await type(run, 'H');
    await run.browser.close();
    await endsWithin(run, 'H', 'SIGHUP', () => run.child.kill('SIGHUP'));
  });

  await checks.check('the terminal the program runs on closes: the edit is saved, the end is normal', async () => {
    const run = await openNote('terminal', ['/usr/bin/python3', ptyLauncher]);
    await type(run, 'T');
    await run.browser.close();
    await endsWithin(run, 'T', 'the terminal closed', () => run.child.stdin.write('hangup\n'));
  });

  await checks.check('a browser that stopped answering: the end is bounded and the edit saved', async () => {
    const run = await openNote('stopped');
    await type(run, 'S');
    await run.browser.close();
    const browserPid = await harness.browserOf(run.child);
    // The browser and its helpers, which share its process group.
    process.kill(-browserPid, 'SIGSTOP');
    stopped.push(browserPid);
    await endsWithin(run, 'S');
  });

  await checks.check('a page whose script never returns: the end is bounded and the edit saved', async () => {
    const run = await openNote('hung');
    await type(run, 'L');
    // The loop starts once this call has returned; the page answers nothing after it.
    await run.editor.evaluate(() => { setTimeout(() => { for (;;); }, 0); });
    await run.browser.close();
    await endsWithin(run, 'L');
  });
} catch (error) {
  checks.fail('', error);
} finally {
  // What the test stopped goes on once the programs are killed, so that nothing of it stays stopped for ever.
  const resume = () => {
    for (const pid of stopped) {
      try {
        process.kill(-pid, 'SIGCONT');
      } catch {
        // gone with the program
      }
    }
  };
  await harness.endRun({ programs, afterPrograms: resume, checks, logs, xvfb, folders: [work, ...tmps] });
}
checks.end();
