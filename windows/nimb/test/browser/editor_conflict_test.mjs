// Another program writes the file of a document open in the program (under Xvfb, its views in
// Debian's Chromium). The user's save is refused: the editor page shows the conflict with its two
// answers, the file keeps the other program's bytes and the tab stays modified. "Keep mine" writes
// the user's version. Then, with a new edit met by another foreign write, closing the window while
// the conflict is unanswered ends the program with both versions on disk: the user's under the
// file's name, the other program's in a "(changed elsewhere ...)" copy beside it. A second run
// closes the window before any conflict has shown: the close's own save meets it, with the same end.
// A third answers "Reload": the user's edit is dropped and the view shows the other program's
// version, unmodified; an edit of it saves, and the window still closes with that one file.
// Exits 77 (skipped) without Xvfb or Chromium.
// Usage: node editor_conflict_test.mjs <program> <document>
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import * as harness from './program_harness.mjs';

const [program, documentFixture] = process.argv.slice(2);
harness.skipWithoutXvfbOrChromium();

const FIRST_EDIT = 'Mine ';
const SECOND_EDIT = 'Again ';
const FOREIGN = 'A colleague\'s version, brought by a sync client.\n';
const FOREIGN_AGAIN = 'The colleague\'s second version.\n';
const SAVE_KEYS = 'Control+s';
const WAIT_MS = 15000;

// Each run has a work folder of its own in this one, so that no two browsers share their data.
const work = mkdtempSync(path.join(tmpdir(), 'tarnwick-conflict-'));
const original = readFileSync(documentFixture, 'utf8');
const logs = { out: '', err: '' };
const checks = new harness.Checks();
let xvfb;
let browser;
const programs = [];

// What the editor page hears from the server ("heard: <first line>") and sends to the host
// ("sent: <message>"), tiles and their requests left out, in order from when the watch is set;
// awaited as they come.
async function watchEditor(editor) {
  const lines = [];
  const waiters = new Set();
  editor.on('console', (message) => {
    const text = message.text();
    if (!/^(heard|sent): /.test(text))
      return;
    lines.push(text);
    for (const waiter of waiters)
      waiter();
  });
  await editor.evaluate(() => {
    const handle = window.TheFakeWebSocket.onmessage;
    window.TheFakeWebSocket.onmessage = (event) => {
      const data = String(event.data);
      if (!/^(tile|tilecombine|delta|invalidatetiles):/.test(data))
        console.info('heard: ' + data.split('\n')[0]);
      handle(event);
    };
    const webview = window.chrome.webview;
    const post = webview.postMessage;
    webview.postMessage = (message) => {
      if (!/^MSG (tileprocessed|tilecombine) /.test(message))
        console.info('sent: ' + message);
      post.call(webview, message);
    };
  });
  return {
    lines,
    // The index of the first line at or after `from` that passes `test`.
    next(what, test, from = 0) {
      return new Promise((resolve, reject) => {
        const look = () => {
          const at = lines.findIndex((line, i) => i >= from && test(line));
          if (at < 0)
            return;
          clearTimeout(timer);
          waiters.delete(look);
          resolve(at);
        };
        const timer = setTimeout(() => {
          waiters.delete(look);
          reject(new Error(`timed out waiting for ${what}; since: ${JSON.stringify(lines.slice(from))}`));
        }, WAIT_MS);
        waiters.add(look);
        look();
      });
    },
  };
}

const isConflict = (line) => line.startsWith('heard: error: cmd=storage kind=documentconflict');
const isSaveResult = (success) => (line) =>
  /^heard: (unocommandresult|commandresult): /.test(line) && /"command(Name)?": ?"(\.uno:Save|save)"/.test(line) &&
  new RegExp(`"success": ?"?${success}`).test(line);
const COPY_NAME = /^note \(changed elsewhere (\d{4})-(\d\d)-(\d\d) (\d\d)-(\d\d)-(\d\d)\)\.txt$/;

// Tiles are asked for once the document has loaded: a drawn one says keys now reach it.
async function drawn(editor) {
  await editor.waitForFunction(() => {
    const pixel = document.getElementById('document').getContext('2d').getImageData(0, 0, 1, 1).data;
    return pixel[0] !== 232 || pixel[1] !== 232 || pixel[2] !== 232;
  }, null, { timeout: WAIT_MS });
}

// The program on a copy of the note in a private folder; its pages once the document is drawn.
async function openNote() {
  const runWork = harness.makeWorkFolder('run-', work);
  const folder = path.join(runWork, 'notes');
  mkdirSync(folder, { mode: 0o700 });
  const file = path.join(folder, path.basename(documentFixture));
  copyFileSync(documentFixture, file);
  const { child, exited, connected } = await harness.startProgram(program, file, { display: xvfb.display, work: runWork, logs });
  programs.push(child);
  browser = connected;
  const strip = await harness.pageNamed(browser, 'qtapp-tabstrip.html');
  const editor = await harness.pageNamed(browser, 'mirl.html');
  await drawn(editor);
  const watch = await watchEditor(editor);
  return { child, exited, strip, editor, watch, folder, file };
}

async function type(run, text) {
  await run.editor.focus('#document');
  await run.editor.keyboard.type(text);
  await run.strip.waitForSelector('.tab .modified', { timeout: WAIT_MS });
}

// Another program writes the file, then the user saves: the save is refused and told as not saved.
async function saveIsRefused(run, foreign) {
  const from = run.watch.lines.length;
  writeFileSync(run.file, foreign);
  await run.editor.keyboard.press(SAVE_KEYS);
  const refused = await run.watch.next('the refused save\'s result', isSaveResult(false), from);
  await run.watch.next('the page to tell the host it was not saved',
    (line) => line === 'sent: ERR The document was not saved', refused);
  const conflict = run.watch.lines.slice(from).find(isConflict);
  assert.ok(conflict, 'the conflict was not told');
  const detail = /errordetail=(\S*)/.exec(conflict);
  const shown = await run.editor.textContent('#notice-text');
  assert.equal(shown, detail ? decodeURIComponent(detail[1]) : 'Another program changed the document.');
  for (const selector of ['#notice', '#reload', '#keep-mine'])
    assert.ok(await run.editor.isVisible(selector), selector + ' is not shown');
  assert.equal(readFileSync(run.file, 'utf8'), foreign);
  assert.equal(await run.strip.locator('.tab .modified').count(), 1, 'the tab is no longer marked modified');
  assert.deepEqual(run.watch.lines.slice(from).filter((line) => line === 'sent: MSG SAVECOMPLETED' ||
    line.startsWith('heard: statechanged: .uno:ModifiedStatus=false')), []);
}

// The window closes (SIGTERM: the program closes its windows as their close buttons do), the page
// agrees and the program ends with 0 and takes its jail root along.
async function closeWindow(run) {
  const from = run.watch.lines.length;
  run.child.kill('SIGTERM');
  const result = await Promise.race([run.exited, harness.sleep(20000).then(() => null)]);
  assert.ok(result, 'still running 20 s after the window closed');
  assert.deepEqual(result, { code: 0, signal: null });
  assert.ok(run.watch.lines.slice(from).includes('sent: MSG BYE'), 'the page did not agree to close');
  assert.deepEqual(harness.jailRootsOf(program, run.child), [], 'the jail root outlived the run');
}

// Closing the window leaves the user's version under the file's name and the other program's in
// a copy named for the conflict and its local time.
async function closeKeepsBoth(run, mine, foreign) {
  const before = Math.floor(Date.now() / 1000) * 1000;
  await closeWindow(run);
  const after = Date.now();
  const names = readdirSync(run.folder).sort();
  assert.equal(names.length, 2, 'the folder holds ' + JSON.stringify(names));
  assert.equal(names[1], path.basename(run.file));
  const stamp = COPY_NAME.exec(names[0]);
  assert.ok(stamp, 'not a conflict copy\'s name: ' + names[0]);
  const [year, month, day, hours, minutes, seconds] = stamp.slice(1).map(Number);
  const made = new Date(year, month - 1, day, hours, minutes, seconds).getTime();
  assert.ok(made >= before && made <= after, `the copy's time ${names[0]} is not the run's`);
  assert.equal(readFileSync(run.file, 'utf8'), mine);
  assert.equal(readFileSync(path.join(run.folder, names[0]), 'utf8'), foreign);
}

try {
  mkdirSync(path.join(work, 'screen'));
  xvfb = await harness.startXvfb(path.join(work, 'screen'));
  const run = await openNote();

  await checks.check('a save that meets another program\'s version is refused, shown with its answers', async () => {
    await type(run, FIRST_EDIT);
    await saveIsRefused(run, FOREIGN);
  });

  await checks.check('"Keep mine" writes the user\'s version and the tab is saved', async () => {
    const from = run.watch.lines.length;
    await run.editor.click('#keep-mine', { timeout: WAIT_MS });
    await run.watch.next('the answer', (line) => line === 'sent: MSG savetostorage', from);
    await run.watch.next('a saved result', isSaveResult(true), from);
    await run.editor.waitForSelector('#notice', { state: 'hidden', timeout: WAIT_MS });
    assert.equal(readFileSync(run.file, 'utf8'), FIRST_EDIT + original);
    await run.strip.waitForSelector('.tab .modified', { state: 'detached', timeout: WAIT_MS });
  });

  await checks.check('closing the window while the conflict is unanswered keeps both versions', async () => {
    await type(run, SECOND_EDIT);
    await saveIsRefused(run, FOREIGN_AGAIN);
    const from = run.watch.lines.length;
    await closeKeepsBoth(run, FIRST_EDIT + SECOND_EDIT + original, FOREIGN_AGAIN);
    assert.ok(!run.watch.lines.slice(from).some((line) => line.startsWith('sent: MSG save ')),
      'the page asked for a save that the conflict refuses');
  });

  await checks.check('closing the window when the conflict first shows at its save keeps both versions', async () => {
    await browser.close().catch(() => {});
    const second = await openNote();
    await type(second, FIRST_EDIT);
    writeFileSync(second.file, FOREIGN);
    const from = second.watch.lines.length;
    await closeKeepsBoth(second, FIRST_EDIT + original, FOREIGN);
    const lines = second.watch.lines.slice(from);
    const order = ['sent: MSG save ', 'heard: error: cmd=storage kind=documentconflict', 'sent: MSG BYE']
      .map((start) => lines.findIndex((line) => line.startsWith(start)));
    assert.ok(order[0] >= 0 && order[0] < order[1] && order[1] < order[2], JSON.stringify(lines));
    assert.ok(!lines.includes('sent: MSG CLOSE_CANCELLED'));
  });

  await checks.check('"Reload" drops the user\'s edit and shows the other program\'s version, which saves again', async () => {
    await browser.close().catch(() => {});
    const third = await openNote();
    await type(third, FIRST_EDIT);
    await saveIsRefused(third, FOREIGN);
    const from = third.watch.lines.length;
    await third.editor.click('#reload', { timeout: WAIT_MS });
    await third.watch.next('the answer', (line) => line === 'sent: MSG closedocument', from);
    const closed = await third.watch.next('the document\'s close', (line) => line.startsWith('heard: close: documentconflict'), from);
    await third.editor.waitForSelector('#notice', { state: 'hidden', timeout: WAIT_MS });
    // The view loads the file again, as the other program left it, and is not modified.
    await third.watch.next('the reloaded document\'s status', (line) => line.startsWith('heard: status:'), closed);
    await drawn(third.editor);
    await third.strip.waitForSelector('.tab .modified', { state: 'detached', timeout: WAIT_MS });
    // An edit of it saves over the other program's version, not over the dropped one.
    await type(third, SECOND_EDIT);
    const edited = third.watch.lines.length;
    await third.editor.keyboard.press(SAVE_KEYS);
    await third.watch.next('a saved result', isSaveResult(true), edited);
    await third.strip.waitForSelector('.tab .modified', { state: 'detached', timeout: WAIT_MS });
    assert.equal(readFileSync(third.file, 'utf8'), SECOND_EDIT + FOREIGN);
    await closeWindow(third);
    assert.deepEqual(readdirSync(third.folder), [path.basename(third.file)]);
    assert.equal(readFileSync(third.file, 'utf8'), SECOND_EDIT + FOREIGN);
  });
} catch (error) {
  checks.fail('', error);
} finally {
  await harness.endRun({ browsers: [browser], programs, checks, logs, xvfb, folders: [work] });
}
checks.end();
