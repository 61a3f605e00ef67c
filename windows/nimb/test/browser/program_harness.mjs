// What the tests of the program in Chromium share: a virtual display, the program started on a
// document with a private work folder (its data, settings, HOME and TMPDIR), a connection to its
// browser over the debugging port, and the checks' tally.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import assert from 'node:assert/strict';

// Exits 77 (skipped) when the virtual display or the browser is missing.
export function skipWithoutXvfbOrChromium() {
  for (const needed of ['/usr/bin/Xvfb', '/usr/bin/chromium']) {
    if (!existsSync(needed)) {
      console.log(`skipped: ${needed} is not installed (scripts/install-deps.sh installs it)`);
      process.exit(77);
    }
  }
}

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../..');
export const { chromium } = createRequire(path.join(root, 'package.json'))('playwright-core');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(what, condition, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value)
      return value;
    if (Date.now() > deadline)
      throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

// What an X tool read, or the fallback when a window it read went meanwhile (the browser makes
// and drops windows of its own at any time): a window gone is not a fault of the program's.
export function unlessGone(read, fallback) {
  try {
    return read();
  } catch (error) {
    if (/Bad(Window| Window|Drawable| Drawable)|Can't query window tree/.test(`${error.message}\n${error.stderr || ''}`))
      return fallback;
    throw error;
  }
}

// Moves the pointer on the display and returns once X has it there. xdotool's own --sync waits
// for the pointer to move, 15 s in vain when it is there already.
export function movePointer(display, x, y) {
  const env = { ...process.env, DISPLAY: display };
  const to = [Math.round(x), Math.round(y)];
  // Asked again when a window it looked at went meanwhile.
  let at = null;
  for (let tries = 0; at === null && tries < 10; ++tries)
    at = unlessGone(() => execFileSync('xdotool', ['getmouselocation', '--shell'], { encoding: 'utf8', env, stdio: ['ignore', 'pipe', 'pipe'] }), null);
  if (at === null)
    throw new Error('xdotool could not tell where the pointer is');
  const now = ['X', 'Y'].map((axis) => Number(at.match(new RegExp(`^${axis}=(-?\\d+)`, 'm'))[1]));
  if (now[0] !== to[0] || now[1] !== to[1])
    execFileSync('xdotool', ['mousemove', '--sync', String(to[0]), String(to[1])], { env });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A work folder of the run (in the system's temporary folder unless another is named), with the
// folders the program is given.
export function makeWorkFolder(prefix, parent = tmpdir()) {
  const work = mkdtempSync(path.join(parent, prefix));
  for (const folder of ['data', 'config', 'documents', 'home', 'screen', 'tmp'])
    mkdirSync(path.join(work, folder));
  return work;
}

// Xvfb on the first free display, 1920x1080 unless another size is given, its screen kept as an
// XWD file in fbdir. It keeps what is set on its root window when its last client goes. No key
// repeats: on a loaded machine a key's release may come late enough to type it twice.
export function startXvfb(fbdir, size = '1920x1080') {
  return new Promise((resolve, reject) => {
    const child = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', size + 'x24', '-noreset', '-r', '-nolisten', 'tcp', '-nolisten', 'unix', '-fbdir', fbdir],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let text = '';
    child.stdio[3].on('data', (data) => {
      text += data;
      if (text.endsWith('\n'))
        resolve({ child, display: ':' + text.trim() });
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error('Xvfb ended with ' + code)));
  });
}

export async function stopXvfb(xvfb) {
  xvfb.child.removeAllListeners('exit');
  const gone = new Promise((resolve) => xvfb.child.on('exit', resolve));
  xvfb.child.kill('SIGTERM');
  await gone;
}

// The program on a file (or several, an array), its views in Chromium on the display, and a connection to that browser;
// everything it keeps goes into the work folder. Its output is added to logs.out and logs.err.
// A user ({ home, tmp }) given, the data folder is the user's own, under that HOME. A launcher
// given ([command, ...arguments]), it starts the program, its arguments following, and its exit is
// taken for the program's.
export async function startProgram(program, document, { display, work, logs, user, launcher = [] }) {
  const port = await freePort();
  const env = { ...process.env, DISPLAY: display, TARNWICK_WEBVIEW2_BROWSER: 'chromium',
    NIMB_TEST_REMOTE_DEBUGGING_PORT: String(port), NIMB_TEST_DATA_DIR: path.join(work, 'data'),
    XDG_DATA_HOME: path.join(work, 'data'), XDG_CONFIG_HOME: path.join(work, 'config'),
    TARNWICK_REGISTRY_FILE: path.join(work, 'registry'), NIMB_TEST_DOCUMENTS_DIR: path.join(work, 'documents'),
    HOME: path.join(work, 'home'), TMPDIR: path.join(work, 'tmp') };
  if (user) {
    Object.assign(env, { HOME: user.home, TMPDIR: user.tmp });
    delete env.XDG_DATA_HOME;
    delete env.NIMB_TEST_DATA_DIR;
  }
  const [command, ...commandArguments] = [...launcher, program, ...[document].flat()];
  const child = spawn(command, commandArguments, { env, stdio: [launcher.length ? 'pipe' : 'ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (data) => { logs.out += data; });
  child.stderr.on('data', (data) => { logs.err += data; });
  // A program that cannot start ends the run through its failure path, which removes the work folder.
  const failed = new Promise((_, reject) => child.on('error', (error) => reject(new Error(`could not start ${program}: ${error.message}`))));
  failed.catch(() => {});
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
    failed.catch(() => resolve({ code: null, signal: null }));
  });
  // Given up, the attempt in flight is awaited: it removes the scratch folder it made in TMPDIR.
  let gaveUp = false;
  const connecting = until('the debugging port',
    () => gaveUp || chromium.connectOverCDP(`http://127.0.0.1:${port}`).catch(() => null));
  const connected = await Promise.race([connecting, failed]).catch(async (error) => {
    gaveUp = true;
    await connecting.catch(() => {});
    throw error;
  });
  return { child, exited, connected };
}

// Ends a program the run started that is still running.
export async function killProgram(child) {
  if (child && child.exitCode === null && child.signalCode === null) {
    child.kill('SIGKILL');
    await new Promise((resolve) => child.on('exit', resolve));
  }
}

// The jail roots a run left beside the program; the run takes its own, which holds document
// content, along.
export function jailRootsOf(program, run) {
  const jails = path.join(path.dirname(program), 'jails');
  return (existsSync(jails) ? readdirSync(jails) : []).filter((name) => name.startsWith(run.pid + '-'));
}

// The processes the program started itself (its browser), from the kernel's record of each thread's children.
export function childrenOf(pid) {
  const children = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      children.push(...readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
    } catch {
      // the thread ended meanwhile
    }
  }
  return children;
}

// The program's browser: its only child that runs Chromium.
export function browserOf(program) {
  return until('the program\'s browser', () => childrenOf(program.pid).find((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--remote-debugging-pipe');
    } catch {
      return false;
    }
  }));
}

// The exit of a started program, or null when it still runs after ms.
export const exitWithin = (exited, ms) => Promise.race([exited, sleep(ms).then(() => null)]);

export const pageNamed = (browser, name) =>
  until(name, () => browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().includes(name)));

// Named checks, each told as it passes or fails; the run passes when some passed and none failed.
export class Checks {
  constructor() {
    this.passes = 0;
    this.failures = 0;
    this.started = Date.now();
  }

  async check(name, body) {
    try {
      await body();
      ++this.passes;
      console.log(`ok   ${name} (at ${((Date.now() - this.started) / 1000).toFixed(1)} s)`);
    } catch (error) {
      this.fail(name, error);
    }
  }

  fail(name, error) {
    ++this.failures;
    console.log('FAIL ' + (name ? name + '\n' : '') + (error.stack || error));
  }

  // Prints the tally and ends the process with its status.
  end() {
    console.log(`${this.passes} passed, ${this.failures} failed`);
    process.exit(this.failures === 0 && this.passes > 0 ? 0 : 1);
  }
}

// The end of a run, whatever it reached: the browsers the test drove close, the programs are
// killed (then afterPrograms runs), their logs are shown when a check failed, the screen stops and
// the test's folders go.
export async function endRun({ browsers = [], programs = [], afterPrograms = () => {}, checks, logs, xvfb,
                               folders = [] }) {
  for (const browser of browsers)
    if (browser)
      await browser.close().catch(() => {});
  for (const child of programs)
    await killProgram(child);
  afterPrograms();
  if (checks.failures)
    printProgramLogs(logs);
  if (xvfb)
    await stopXvfb(xvfb);
  for (const folder of folders)
    rmSync(folder, { recursive: true, force: true });
}

// The end of what the program printed, without its tiles.
export function printProgramLogs(logs) {
  console.log('--- program output\n' + logs.out.split('\n').filter((l) => !/^(tile|delta):/.test(l)).join('\n').slice(-4000));
  console.log('--- program errors\n' + logs.err.slice(-4000));
}

// Xvfb's screen from its XWD file (in its -fbdir): its size and pixels.
export function screenOf(xwd) {
  const field = (i) => xwd.readUInt32BE(i * 4);
  const [headerSize, width, height, bitsPerPixel, bytesPerLine, colours] = [0, 4, 5, 11, 12, 19].map(field);
  assert.equal(bitsPerPixel, 32);
  return { width, height, bytesPerLine, pixels: xwd.subarray(headerSize + colours * 12) };
}

// A part of the screen ({ x, y, width, height }) as a PNG file's bytes.
export function png(screen, box) {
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
