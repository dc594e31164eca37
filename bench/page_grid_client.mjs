// Benchmark of the page's session grid in headless Chromium against the real program. For each page
// tree and each session size it starts the program on a fresh per-user folder whose preferences ask
// for a session of TRACKS x SCENES (the program adds its four return tracks), on the running JACK
// server, opens the program's address and measures, from the start of the navigation:
//   duringStartUp  the two times below for the page opened as soon as the program prints its
//                  address, which waits for the rest of the start-up too;
//   inNewTab       the same for the page opened in a second tab on the running program; the others
//                  are measured on the first tab reloaded on the running program;
//   sessionMs      the first "sessionInit" reaching the page's main thread;
//   drawnMs        the frame in which the cell at the lower right corner of the grid's window is
//                  drawn;
//   interactiveMs  that frame, or the answer to a key pressed on the grid then if it comes later;
//   lastCellMs     from a scroll to the grid's far corner, the frame that shows the session's last
//                  cell (last track, last scene) under its point;
//   longestTaskMs  the longest main-thread task from the session's arrival until interactive;
//   playingLongestTaskMs  the longest main-thread task over PLAY_SECONDS while eight tracks play a
//                  clip each (meters, loop positions and the transport move).
// Prints one JSON line per run, after a first run that is thrown away. The targets: 64 x 16 interactive within 1 s, 8 x 12 within 300 ms
// on a quiet machine, no main-thread task above 50 ms while the session plays.
//
// Usage: node bench/page_grid_client.mjs PROGRAM [LABEL=TREE ...]
//   TREE: a folder holding web/index.html and web/dist, the page the program serves (the program is
//   started in it); without one, this source tree. A program built without the development flag
//   finds its page beside itself only: a copy of it in TREE (TREE/quillvar) is started instead. Naming two trees (today's page and another build) measures both
//   in one run, alternating, on the same machine load. Run it through /work/wt/jack-run or with the
//   JACK dummy server running.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'web', 'package.json'));
const { chromium } = require('playwright-core');

// QUILLVAR_BENCH_SIZES="8x12,64x16" (the default) chooses the sessions measured.
const Sizes = (process.env.QUILLVAR_BENCH_SIZES ?? '8x12,64x16').split(',').map((s) => {
  const [tracks, scenes] = s.split('x').map(Number);
  return { tracks, scenes };
});
const PlaySeconds = 5;
const PlayingTracks = 8;
const chromiumPath = process.env.QUILLVAR_CHROMIUM ?? '/usr/bin/chromium';

const [given, ...treeArgs] = process.argv.slice(2);
const program = given && path.resolve(given);
if (!program) {
  process.stderr.write('usage: node bench/page_grid_client.mjs PROGRAM [LABEL=TREE ...]\n');
  process.exit(2);
}
const trees = treeArgs.length
  ? treeArgs.map((a) => {
      const at = a.indexOf('=');
      return { label: a.slice(0, at), root: path.resolve(a.slice(at + 1)) };
    })
  : [{ label: 'this tree', root: path.resolve(here, '..') }];

function ToneWav(hz = 220) {
  const rate = 44100;
  const frames = rate * 2;
  const wav = Buffer.alloc(44 + frames * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + frames * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; i++) wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * hz * i) / rate)), 44 + i * 2);
  return wav;
}

function StartProgram(root, size) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-grid-bench-'));
  fs.mkdirSync(path.join(base, 'Quillvar'), { mode: 0o700 });
  fs.writeFileSync(
    path.join(base, 'Quillvar', 'SettingsPreferences.xml'),
    JSON.stringify({
      initSongMode: 2,
      totalTracks: size.tracks,
      totalScenes: size.scenes,
      customTrackTypes: Array.from({ length: size.tracks }, () => 0),
      audioMidi: { HostApiName: 'JACK Audio Connection Kit', AudioSampleRate: 44100, AudioBufferSize: 256 },
    }),
  );
  const own = path.join(root, 'quillvar');
  const child = spawn(fs.existsSync(own) ? own : program, [], {
    cwd: root,
    env: { ...process.env, LOCALAPPDATA: base, QUILLVAR_NO_BROWSER: '1', JACK_NO_START_SERVER: '1', JACK_NO_AUDIO_RESERVATION: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (c) => (err += c));
  const address = new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no "Quillvar UI:" line in 180 s\n${err.slice(-2000)}`)), 180000);
    child.stdout.on('data', (c) => {
      out += c;
      const m = /Quillvar UI: (\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the program ended (${code}) before it served the page\n${err.slice(-2000)}`));
    });
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
      await ended;
      clearTimeout(timer);
    }
    fs.rmSync(base, { recursive: true, force: true });
  };
  return { address, stop };
}

/** Installed in the page before its own script: stamps the session's arrival and watches the grid. */
function Instrument() {
  const bench = { sessionAt: -1, interactiveAt: -1, keyAt: -1, longTasks: [] };
  window.__gridBench = bench;
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(url, protocols) {
      super(url, protocols);
      this.addEventListener('message', (ev) => {
        if (bench.sessionAt < 0 && String(ev.data).includes('"type":"sessionInit"')) bench.sessionAt = performance.now();
      });
    }
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) bench.longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  document.addEventListener('keydown', () => {
    if (bench.keyAt < 0) bench.keyAt = performance.now();
  }, true);
  // The cell under the lower right corner of the grid's window, once the grid is drawn.
  const frame = () => {
    const scroller = document.querySelector('.grid-scroll');
    if (bench.sessionAt >= 0 && scroller) {
      const box = scroller.getBoundingClientRect();
      const hit = box.width > 0 ? document.elementFromPoint(Math.min(box.right, innerWidth) - 30, Math.min(box.bottom, innerHeight) - 30) : null;
      if (hit?.closest('.cell')) {
        bench.interactiveAt = performance.now();
        // The key that follows goes to the grid: the focus is put with the page's own call, and
        // the harness is told through its binding, so it never compiles its own scripts into the
        // page's main thread while the grid is being built.
        document.querySelector('.cell-fire[tabindex="0"]')?.focus();
        window.__gridBenchDrawn?.();
        return;
      }
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

async function Measure(tree, size) {
  const target = StartProgram(tree.root, size);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-grid-bench-chromium-'));
  let context;
  try {
    const address = await target.address;
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 1440, height: 900 },
    });
    const waiters = new Map();
    await context.exposeBinding('__gridBenchDrawn', ({ page: from }) => {
      waiters.get(from)?.();
      waiters.delete(from);
    });
    const page = context.pages()[0] ?? (await context.newPage());
    await page.addInitScript(Instrument);
    const state = (on = page) => on.evaluate(() => window.__gridBench);
    // Opens the page and waits until its grid is drawn and answers a key.
    const open = async (go, on = page) => {
      const drawnNow = new Promise((resolve, fail) => {
        waiters.set(on, resolve);
        setTimeout(() => fail(new Error('the grid was not drawn in 180 s')), 180000).unref();
      });
      await go();
      await drawnNow;
      // A key on the grid, through the browser's input: answered once the main thread is free.
      await on.keyboard.press('ArrowRight');
      await on.waitForFunction(() => window.__gridBench.keyAt >= 0, null, { timeout: 60000 });
      return state(on);
    };
    // Opened as soon as the program prints its address, the page also waits for the rest of the
    // program's start-up; opened again (a reload), it meets a running program but first tears down
    // the page it replaces. A second tab meets the running program with nothing to tear down; it
    // then becomes the view, and the first tab's is closed, as a performer opening a second browser.
    const first = await open(() => page.goto(address));
    // A page is reloaded once it has settled, not while it still builds what its first frames left.
    const settled = (on) => on.evaluate(() => new Promise((done) => requestIdleCallback(() => done(), { timeout: 5000 })));
    await settled(page);
    const drawn = await open(() => page.reload());
    await settled(page);
    const tab = await context.newPage();
    await tab.addInitScript(Instrument);
    const inNewTab = await open(() => tab.goto(page.url()), tab);
    await tab.close();
    await open(() => page.reload());

    // To the far corner: the last track of the last scene.
    const doc = await page.evaluate(() => {
      const cells = document.querySelectorAll('.track-head[data-track]');
      return { lastTrack: cells[cells.length - 1]?.getAttribute('data-track') };
    });
    const lastCellMs = await page.evaluate(async (lastScene) => {
      const scroller = document.querySelector('.grid-scroll');
      const started = performance.now();
      scroller.scrollTo({ left: scroller.scrollWidth, top: scroller.scrollHeight, behavior: 'instant' });
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        const box = scroller.getBoundingClientRect();
        const hit = document.elementFromPoint(Math.min(box.right, innerWidth) - 30, Math.min(box.bottom, innerHeight) - 30)?.closest('.cell');
        if (hit && hit.getAttribute('data-scene') === lastScene && hit === [...document.querySelectorAll(`.cell[data-scene="${lastScene}"]`)].pop()) return performance.now() - started;
        if (performance.now() - started > 60000) return NaN;
      }
    }, `sc${size.scenes}`);
    await page.evaluate(() => document.querySelector('.grid-scroll').scrollTo({ left: 0, top: 0, behavior: 'instant' }));

    // Playing: a clip on each of the first tracks in the first scene, launched with the transport.
    const wav = ToneWav().toString('base64');
    for (let t = 1; t <= Math.min(PlayingTracks, size.tracks); t++) {
      await page.locator(`.cell[data-track="t${t}"][data-scene="sc1"] .cell-label`).evaluate((label, b64) => {
        const data = new DataTransfer();
        data.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'loop.wav', { type: 'audio/wav' }));
        for (const type of ['dragenter', 'dragover', 'drop']) label.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
      }, wav);
    }
    const playing = Math.min(PlayingTracks, size.tracks);
    await page.waitForFunction((n) => document.querySelectorAll('.cell[data-scene="sc1"][data-state="stopped"]').length >= n, playing, { timeout: 120000 });
    await page.getByRole('button', { name: /^Launch scene/ }).first().click();
    await page.locator('.transport-play').click();
    await page.waitForFunction((n) => document.querySelectorAll('.cell[data-scene="sc1"][data-state="playing"]').length >= n, playing, { timeout: 60000 });
    const playFrom = await page.evaluate(() => performance.now());
    await page.waitForTimeout(PlaySeconds * 1000);
    const after = await state();
    const playTasks = after.longTasks.filter((t) => t.start >= playFrom);
    const buildTasks = drawn.longTasks.filter((t) => t.start >= drawn.sessionAt && t.start <= drawn.interactiveAt);
    return {
      page: tree.label,
      size: `${size.tracks} x ${size.scenes}`,
      duringStartUp: { sessionMs: Math.round(first.sessionAt), interactiveMs: Math.round(Math.max(first.interactiveAt, first.keyAt)) },
      inNewTab: { sessionMs: Math.round(inNewTab.sessionAt), drawnMs: Math.round(inNewTab.interactiveAt), interactiveMs: Math.round(Math.max(inNewTab.interactiveAt, inNewTab.keyAt)) },
      sessionMs: Math.round(drawn.sessionAt),
      drawnMs: Math.round(drawn.interactiveAt),
      interactiveMs: Math.round(Math.max(drawn.interactiveAt, drawn.keyAt)),
      drawnAfterSessionMs: Math.round(drawn.interactiveAt - drawn.sessionAt),
      lastCellMs: Math.round(lastCellMs),
      longestTaskMs: Math.round(Math.max(0, ...buildTasks.map((t) => t.duration))),
      playingLongestTaskMs: Math.round(Math.max(0, ...playTasks.map((t) => t.duration))),
      playingTasksOver50ms: playTasks.length,
      cellsOnPage: await page.locator('.cell').count(),
      elementsInGrid: await page.evaluate(() => document.querySelectorAll('.grid *').length),
      lastTrack: doc.lastTrack,
    };
  } finally {
    await context?.close();
    fs.rmSync(profile, { recursive: true, force: true });
    await target.stop();
  }
}

// The first page Chromium opens pays for its caches: one run is made and thrown away first.
await Measure(trees[0], Sizes[0]).catch(() => null);
for (const size of Sizes) {
  for (const tree of trees) {
    try {
      process.stdout.write(`${JSON.stringify(await Measure(tree, size))}\n`);
    } catch (err) {
      process.stdout.write(`${JSON.stringify({ page: tree.label, size: `${size.tracks} x ${size.scenes}`, error: String(err).slice(0, 2000) })}\n`);
    }
  }
}
