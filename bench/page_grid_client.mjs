// Benchmark of the page's session grid in headless Chromium against the real program. For each page
// tree and each session size it starts the program on a fresh per-user folder whose preferences ask
// for a session of TRACKS x SCENES (the program adds its four return tracks), on the running JACK
// server, opens the program's address and measures, from the start of the navigation:
//   duringStartUp  the two times below for the page opened as soon as the program prints its
//                  address, which waits for the rest of the start-up too;
//   inNewTab       the same for the page opened in a second tab on the running program; the others
//                  are measured on the first tab reloaded on the running program;
//   socketMs, openMs  the page's WebSocket created, and its "open" event;
//   sessionMs      the first "sessionInit" reaching the page's main thread;
//   layoutMs       the layout left for the frame that draws the grid, timed at that frame's first
//                  read of the page's geometry (0 when the page had laid itself out before);
//   drawnMs        the frame in which the cell at the lower right corner of the grid's window is
//                  drawn;
//   interactiveMs  that frame, or the answer to a key pressed on the grid then if it comes later;
//   lastCellMs     from a scroll to the grid's far corner, the frame that shows the session's last
//                  cell (last track, last scene) under its point;
//   longestTaskMs  the longest main-thread task from the session's arrival until interactive;
//   playingLongestTaskMs  the longest main-thread task over PLAY_SECONDS while eight tracks play a
//                  clip each (meters, loop positions and the transport move).
//   cpuMs          the processor time of the page's main thread, from the browser's trace of its
//                  tasks, from the navigation until the page has every cell the session document
//                  announced and is idle (busyMs: the same tasks' wall time, which a loaded machine
//                  stretches);
//   cpuToInteractiveMs  the same until the key is answered.
// Prints one JSON line per run, after a first run that is thrown away, then per size the median of
// each figure per page and the ratios to the first page named (the peer). The targets: within 1.5
// times the peer, fresh and reloaded, on both sizes; no main-thread task above 50 ms while the
// session plays.
//
// Usage: node bench/page_grid_client.mjs PROGRAM [LABEL=PAGE ...]
//   PAGE: a source tree (a folder holding web/dist) or a built page (a folder holding index.html).
//   Without any, the peer "minimal=bench/minimal-page" (a plain page that receives the same session
//   and draws every cell as text) and "quillvar=" this tree's web/dist. Each page is served by the
//   program itself, so both share its origin, cookie and WebSocket: the program (and its plug-in
//   probe) is copied into a private folder beside a link to the page, since a program built
//   without the development flag finds its page beside itself only. The pages are measured
//   alternating, QUILLVAR_BENCH_RUNS times (3), on the same machine load. Run it through
//   /work/wt/jack-run or with the JACK dummy server running.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { LaunchBrowser, StartProgram as StartProgramIn } from './page_program.mjs';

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

const Runs = Number(process.env.QUILLVAR_BENCH_RUNS ?? 3);
const ProfileDir = process.env.QUILLVAR_BENCH_PROFILE ? path.resolve(process.env.QUILLVAR_BENCH_PROFILE) : '';

const [given, ...pageArgs] = process.argv.slice(2);
const program = given && path.resolve(given);
if (!program) {
  process.stderr.write('usage: node bench/page_grid_client.mjs PROGRAM [LABEL=PAGE ...]\n');
  process.exit(2);
}
const pages = (pageArgs.length ? pageArgs : [`minimal=${path.join(here, 'minimal-page')}`, `quillvar=${path.resolve(here, '..')}`]).map((a) => {
  const at = a.indexOf('=');
  const given = path.resolve(a.slice(at + 1));
  const folder = fs.existsSync(path.join(given, 'index.html')) ? given : path.join(given, 'web', 'dist');
  if (!fs.existsSync(path.join(folder, 'index.html'))) throw new Error(`${a}: no index.html in ${given} or its web/dist`);
  return { label: a.slice(0, at), folder };
});

/** A private folder the program runs from, its page beside it as a built program's is. */
function RunFolderFor(page) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-grid-bench-run-'));
  for (const name of ['quillvar', 'quillvar-plugin-probe']) {
    const from = path.join(path.dirname(program), name);
    if (fs.existsSync(from)) fs.copyFileSync(from, path.join(root, name));
  }
  fs.chmodSync(path.join(root, 'quillvar'), 0o755);
  fs.mkdirSync(path.join(root, 'web'));
  fs.symlinkSync(page.folder, path.join(root, 'web', 'dist'));
  return { ...page, root };
}
const trees = pages.map(RunFolderFor);
process.on('exit', () => {
  for (const tree of trees) fs.rmSync(tree.root, { recursive: true, force: true });
});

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
  return StartProgramIn({ program: path.join(root, 'quillvar'), cwd: root, size, prefix: 'qv-grid-bench-' });
}

/**
 * The page's main-thread work in a trace of the browser's tasks from before its navigation: the time
 * its renderer's main thread spent in tasks (wall time, and the thread's own processor time, which a
 * loaded machine does not stretch) until the key answered on the drawn grid, and until the page had
 * settled too. The renderer is the one that stamped the page's marks.
 */
function MainThreadWork(events) {
  const mark = (name) => events.find((e) => e.cat.includes('blink.user_timing') && e.name === name);
  const key = mark('gridBenchKey');
  const settled = mark('gridBenchSettled');
  if (!key) return { cpuToInteractiveMs: NaN, cpuMs: NaN, busyMs: NaN };
  const tasks = events
    .filter((e) => e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask' && e.pid === key.pid && e.tid === key.tid)
    .sort((a, b) => a.ts - b.ts);
  const until = (end) => {
    let wall = 0;
    let cpu = 0;
    let reached = -Infinity;
    for (const t of tasks) {
      if (t.ts >= end) break;
      // A task run inside another (a nested loop) is already in its parent's time.
      if (t.ts + t.dur <= reached) continue;
      wall += t.dur;
      cpu += t.tdur ?? t.dur;
      reached = t.ts + t.dur;
    }
    return { wall: Math.round(wall / 1000), cpu: Math.round(cpu / 1000) };
  };
  const toKey = until(key.ts);
  const all = settled ? until(Math.max(key.ts, settled.ts)) : { cpu: NaN, wall: NaN };
  return { cpuToInteractiveMs: toKey.cpu, cpuMs: all.cpu, busyMs: all.wall };
}

/** Installed in the page before its own script: stamps the session's arrival and watches the grid. */
function Instrument() {
  const bench = { socketAt: -1, openAt: -1, sessionAt: -1, layoutMs: -1, interactiveAt: -1, keyAt: -1, longTasks: [], cells: -1, cellMessages: 0, settledAt: -1 };
  window.__gridBench = bench;
  // Settled: every cell the document announced has arrived and the page has nothing left to do.
  const settle = () =>
    requestAnimationFrame(() =>
      requestIdleCallback(() => {
        if (bench.settledAt < 0) {
          bench.settledAt = performance.now();
          performance.mark('gridBenchSettled');
        }
        window.__gridBenchSettled?.();
      }),
    );
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(url, protocols) {
      super(url, protocols);
      if (bench.socketAt < 0) bench.socketAt = performance.now();
      this.addEventListener('open', () => {
        if (bench.openAt < 0) bench.openAt = performance.now();
      });
      // The type is looked for from the end, where the program's sorted keys put it.
      this.addEventListener('message', (ev) => {
        const text = String(ev.data);
        const at = text.lastIndexOf('"type":"');
        const type = at < 0 ? '' : text.slice(at + 8, text.indexOf('"', at + 8));
        if (type === 'sessionInit' && bench.sessionAt < 0) {
          bench.sessionAt = performance.now();
          const doc = JSON.parse(text);
          bench.cells = doc.tracks.length * doc.scenes.length;
        } else if (type === 'sceneLayersChanged' && bench.settledAt < 0 && ++bench.cellMessages === bench.cells) settle();
      });
    }
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) bench.longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  document.addEventListener('keydown', () => {
    if (bench.keyAt >= 0) return;
    bench.keyAt = performance.now();
    performance.mark('gridBenchKey');
  }, true);
  // The cell under the lower right corner of the grid's window, once the grid is drawn.
  const frame = () => {
    const scroller = document.querySelector('.grid-scroll');
    if (bench.sessionAt >= 0 && scroller) {
      // The first read of the layout in the frame lays the page out: its time is the frame's layout.
      const layoutFrom = performance.now();
      const box = scroller.getBoundingClientRect();
      const layoutMs = performance.now() - layoutFrom;
      const hit = box.width > 0 ? document.elementFromPoint(Math.min(box.right, innerWidth) - 30, Math.min(box.bottom, innerHeight) - 30) : null;
      if (hit?.closest('.cell')) {
        bench.interactiveAt = performance.now();
        bench.layoutMs = layoutMs;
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

let profiles = 0;

/**
 * QUILLVAR_BENCH_PROFILE=FOLDER keeps, for each opening, the page's processor profile and the trace
 * (both open in Chromium's DevTools) and prints where the main thread's time went: the trace's
 * kinds of work and the profile's functions by their own time.
 */
function SaveProfile(name, profile, events) {
  fs.mkdirSync(ProfileDir, { recursive: true });
  fs.writeFileSync(path.join(ProfileDir, `${name}.cpuprofile`), JSON.stringify(profile));
  fs.writeFileSync(path.join(ProfileDir, `${name}.trace.json`), JSON.stringify({ traceEvents: events }));
  const key = events.find((e) => e.name === 'gridBenchKey');
  const kinds = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !key || e.pid !== key.pid || e.tid !== key.tid || e.name === 'ThreadControllerImpl::RunTask') continue;
    kinds.set(e.name, (kinds.get(e.name) ?? 0) + (e.tdur ?? e.dur) / 1000);
  }
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const deltas = profile.timeDeltas;
  profile.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame;
    const at = `${f.functionName || '(anonymous)'} ${path.basename(f.url)}:${f.lineNumber + 1}`;
    self.set(at, (self.get(at) ?? 0) + (deltas[i + 1] ?? 0) / 1000);
  });
  const top = (m, n) => [...m].sort((a, b) => b[1] - a[1]).slice(0, n).map(([k, v]) => `  ${v.toFixed(1).padStart(8)} ms  ${k}`).join('\n');
  process.stderr.write(`${name}: the main thread's work by kind (nested kinds are counted in their parents too)\n${top(kinds, 25)}\nfunctions by own time\n${top(self, 40)}\n`);
}

async function Measure(tree, size) {
  const target = StartProgram(tree.root, size);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-grid-bench-chromium-'));
  let context;
  try {
    const address = await target.address;
    context = await LaunchBrowser(chromium, chromiumPath, profile);
    const waiters = new Map();
    const settledWaiters = new Map();
    await context.exposeBinding('__gridBenchDrawn', ({ page: from }) => {
      waiters.get(from)?.();
      waiters.delete(from);
    });
    await context.exposeBinding('__gridBenchSettled', ({ page: from }) => {
      settledWaiters.get(from)?.();
      settledWaiters.delete(from);
    });
    const page = context.pages()[0] ?? (await context.newPage());
    await page.addInitScript(Instrument);
    const state = (on = page) => on.evaluate(() => window.__gridBench);
    // Opens the page and waits until its grid is drawn and answers a key, then until every cell has
    // arrived and the page is idle, with the browser's task trace running throughout.
    const open = async (go, on = page) => {
      const drawnNow = new Promise((resolve, fail) => {
        waiters.set(on, resolve);
        setTimeout(() => fail(new Error('the grid was not drawn in 180 s')), 180000).unref();
      });
      // A page that never counts every cell (a message the program left out) is measured until
      // interactive only.
      const settledNow = new Promise((resolve) => {
        settledWaiters.set(on, resolve);
        setTimeout(resolve, 60000).unref();
      });
      const cdp = await context.newCDPSession(on);
      const events = [];
      cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
      const traced = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
      const categories = ['toplevel', 'blink.user_timing', '__metadata', ...(ProfileDir ? ['devtools.timeline', 'v8'] : [])];
      await cdp.send('Tracing.start', { traceConfig: { includedCategories: categories }, transferMode: 'ReportEvents' });
      if (ProfileDir) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 250 });
        await cdp.send('Profiler.start');
      }
      await go();
      await drawnNow;
      // A key on the grid, through the browser's input: answered once the main thread is free.
      await on.keyboard.press('ArrowRight');
      await on.waitForFunction(() => window.__gridBench.keyAt >= 0, null, { timeout: 60000 });
      await settledNow;
      const profile = ProfileDir ? (await cdp.send('Profiler.stop')).profile : null;
      await cdp.send('Tracing.end');
      await traced;
      await cdp.detach();
      const work = MainThreadWork(events);
      if (ProfileDir) SaveProfile(`${tree.label}-${size.tracks}x${size.scenes}-${++profiles}`, profile, events);
      return { ...(await state(on)), ...work };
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
    // What one opening of the page cost, from the start of its navigation.
    const figures = (o) => ({
      socketMs: Math.round(o.socketAt),
      openMs: Math.round(o.openAt),
      sessionMs: Math.round(o.sessionAt),
      layoutMs: Math.round(o.layoutMs),
      drawnMs: Math.round(o.interactiveAt),
      interactiveMs: Math.round(Math.max(o.interactiveAt, o.keyAt)),
      settledMs: Math.round(o.settledAt),
      longestTaskMs: Math.round(Math.max(0, ...o.longTasks.filter((t) => t.start >= o.sessionAt && t.start <= Math.max(o.interactiveAt, o.keyAt)).map((t) => t.duration))),
      cpuToInteractiveMs: o.cpuToInteractiveMs,
      cpuMs: o.cpuMs,
      busyMs: o.busyMs,
    });
    return {
      page: tree.label,
      size: `${size.tracks} x ${size.scenes}`,
      load: os.loadavg().map((l) => Number(l.toFixed(1))),
      duringStartUp: figures(first),
      inNewTab: figures(inNewTab),
      reloaded: figures(drawn),
      drawnAfterSessionMs: Math.round(drawn.interactiveAt - drawn.sessionAt),
      lastCellMs: Math.round(lastCellMs),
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

function Median(values) {
  const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
}

// The first page Chromium opens pays for its caches: one run is made and thrown away first.
await Measure(trees[0], Sizes[0]).catch(() => null);
const Opens = ['inNewTab', 'reloaded', 'duringStartUp'];
const Compared = ['interactiveMs', 'drawnMs', 'cpuMs', 'busyMs', 'cpuToInteractiveMs', 'longestTaskMs'];
// Where an opening's time went, from the navigation: reported, not compared.
const Phases = ['socketMs', 'openMs', 'sessionMs', 'layoutMs'];
for (const size of Sizes) {
  const results = new Map(trees.map((t) => [t.label, []]));
  for (let run = 0; run < Runs; run++) {
    for (const tree of trees) {
      try {
        const result = await Measure(tree, size);
        results.get(tree.label).push(result);
        process.stdout.write(`${JSON.stringify(result)}\n`);
      } catch (err) {
        process.stdout.write(`${JSON.stringify({ page: tree.label, size: `${size.tracks} x ${size.scenes}`, error: String(err).slice(0, 2000) })}\n`);
      }
    }
  }
  // Medians per page, and each page's figures as multiples of the first page's (the peer).
  const medians = new Map();
  for (const [label, runs] of results) {
    const m = { playingLongestTaskMs: Median(runs.map((r) => r.playingLongestTaskMs)) };
    for (const open of Opens) for (const key of [...Compared, ...Phases]) m[`${open}.${key}`] = Median(runs.map((r) => r[open][key]));
    medians.set(label, m);
  }
  const peer = medians.get(trees[0].label);
  for (const [label, m] of medians) {
    const ratios = {};
    if (label !== trees[0].label) for (const key of Object.keys(m)) if (!key.endsWith('longestTaskMs') && !key.startsWith('playing') && !Phases.some((p) => key.endsWith(`.${p}`))) ratios[key] = Number((m[key] / peer[key]).toFixed(2));
    process.stdout.write(`${JSON.stringify({ summary: label, size: `${size.tracks} x ${size.scenes}`, runs: results.get(label).length, load: os.loadavg().map((l) => Number(l.toFixed(1))), medians: m, ...(label !== trees[0].label ? { timesPeer: ratios } : {}) })}\n`);
  }
}
