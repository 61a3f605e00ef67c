// The program as a user sees it: under Xvfb with its views in Debian's Chromium, watched over
// the debugging port. Opens a copy of a small note, checks that the tab strip and the document
// show as app windows placed as one host window, compares the editor page's canvas with the
// stand-in core's painting, types a character, closes the window and checks the saved file.
// Keeps a screenshot of the window in the artifacts folder. Then opens a missing file and closes
// its window as a user would: the program ends with 0. Exits 77 (skipped) without Xvfb or Chromium.
// Usage: node program_in_chromium_test.mjs <program> <core painting program> <document> <artifacts folder>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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

// ---- the screenshot: the window's part of Xvfb's screen as a PNG --------------------------------
function screenOf(xwd) {
  const field = (i) => xwd.readUInt32BE(i * 4);
  const [headerSize, width, height, bitsPerPixel, bytesPerLine, colours] = [0, 4, 5, 11, 12, 19].map(field);
  assert.equal(bitsPerPixel, 32);
  return { width, height, bytesPerLine, pixels: xwd.subarray(headerSize + colours * 12) };
}

function png(screen, box) {
  const rows = [];
  for (let y = box.y; y < box.y + box.height; ++y) {
    const row = Buffer.alloc(1 + box.width * 3);
    for (let x = 0; x < box.width; ++x) {
      const pixel = screen.pixels.readUInt32LE(y * screen.bytesPerLine + (box.x + x) * 4);
      row.writeUIntBE(pixel & 0xffffff, 1 + x * 3, 3);
    }
    rows.push(row);
  }
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const framed = Buffer.alloc(body.length + 8);
    framed.writeUInt32BE(data.length, 0);
    body.copy(framed, 4);
    framed.writeUInt32BE(zlib.crc32(body), body.length + 4);
    return framed;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(box.width, 0);
  header.writeUInt32BE(box.height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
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

// ---- the run -----------------------------------------------------------------------------------
const work = makeWorkFolder('tarnwick-program-');
const file = path.join(work, path.basename(documentFixture));
copyFileSync(documentFixture, file);
const original = readFileSync(file, 'utf8');

let xvfb;
let host;
let second;
let browser;
const logs = { out: '', err: '' };
const checks = new Checks();
const check = (name, body) => checks.check(name, body);
const startProgram = (document) => harness.startProgram(program, document, { display: xvfb.display, work, logs });
const jailRootsOf = (run) => harness.jailRootsOf(program, run);
const pageNamed = (name) => harness.pageNamed(browser, name);

try {
  xvfb = await startXvfb(path.join(work, 'screen'));
  let exited;
  ({ child: host, exited, connected: browser } = await startProgram(file));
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
    // Above the browser's own start window, which the program does not use.
    for (const page of [editor, strip])
      await page.bringToFront();
    await sleep(300);
    const screen = screenOf(readFileSync(path.join(work, 'screen', 'Xvfb_screen0')));
    const box = await windowBox(browser, [strip, editor], screen);
    assert.ok(box.width > 0 && box.height > 0);
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(path.join(artifacts, 'program_in_chromium.png'), png(screen, box));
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

  await check('a document that cannot be opened: closing its window ends the program with 0', async () => {
    await browser.close().catch(() => {});
    browser = null;
    let ended;
    ({ child: second, exited: ended, connected: browser } = await startProgram(path.join(work, 'missing.odt')));
    const page = await pageNamed('mirl.html');
    // The page warns of the server's error line on its console; the console domain replays it.
    const pageSession = await page.context().newCDPSession(page);
    let failed = false;
    pageSession.on('Console.messageAdded', ({ message }) => {
      failed = failed || message.text.startsWith('error: cmd=load kind=faileddocloading');
    });
    await pageSession.send('Console.enable');
    await until('the load to fail', () => failed);
    // The user closes the window: its browser window goes.
    const session = await browser.newBrowserCDPSession();
    const { targetInfo } = await pageSession.send('Target.getTargetInfo');
    await session.send('Target.closeTarget', { targetId: targetInfo.targetId });
    const result = await Promise.race([ended, sleep(10000).then(() => null)]);
    assert.ok(result, 'still running 10 s after its window closed');
    assert.deepEqual(result, { code: 0, signal: null });
    assert.deepEqual(jailRootsOf(second), [], 'the jail root outlived the run');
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
  if (xvfb)
    await stopXvfb(xvfb);
  rmSync(work, { recursive: true, force: true });
}
checks.end();
