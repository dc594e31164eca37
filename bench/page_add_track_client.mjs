// Benchmark of adding tracks to a large session, in headless Chromium against the real program. For
// each session size it starts the program on a fresh per-user folder whose preferences ask for a
// session of TRACKS x SCENES (the program adds its four return tracks), on the running JACK server,
// opens the page, scrolls the grid to its right end (where a new track's column lands, before the
// return tracks) and adds ADDS audio tracks one after another from the grid's add-track menu, as a
// performer does. The program holds a session to 64 tracks, so the large session starts with
// 64 - ADDS tracks and grows to 64 x 16; the peer starts at 8 x 12. For each add it measures, on the
// page's clock:
//   drawnMs     from the "addTrack" request leaving the page to the frame that shows the new
//               track's column: the grid counting one more track, a header that is not a return
//               track's at the column after the ordinary tracks, and its cells;
//   settledMs   from the request to the last session message the add brought (the document, the
//               cells and the track states the program sent after it);
//   messages    what the add brought: "sessionInit", "sceneLayersChanged" and "trackState" counts;
//   longestTaskMs  the longest main-thread task between the request and the drawn frame.
// The focus leaves the grid once the add is chosen, so that the page's own placing of the focus
// cannot scroll the new column away (a page of before this benchmark put it back on the grid's tab
// stop and scrolled there). The next add waits until the page has had no session message for 600 ms
// (a benchmark's pause, not a test's wait). Prints one JSON line per add and one summary line per size with the median and
// the worst of each figure and the machine's load average (os.loadavg) before and after; the summary
// of the last size also gives the ratio of its median drawnMs to that of the first size (the peer).
// The target: 64 x 16 within 300 ms on an idle machine, about as fast as 8 x 12.
//
// Usage: node bench/page_add_track_client.mjs PROGRAM [ADDS]
//   ADDS defaults to 10. QUILLVAR_BENCH_SIZES="8x12,54x16" chooses the sessions as they are before
//   the adds (the default: 8 x 12 and the one that grows to 64 x 16); the first is the peer.
//   Run it with the JACK dummy server running. A program built without the development flag finds
//   its page beside itself only; it is started in this source tree, whose web/dist it then serves
//   when built with the flag (scripts/web.sh builds it).
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { LaunchBrowser, StartProgram as StartProgramIn } from './page_program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const require = createRequire(path.join(root, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const QuietMs = 600;
const chromiumPath = process.env.QUILLVAR_CHROMIUM ?? '/usr/bin/chromium';

const [given, addsArg] = process.argv.slice(2);
const program = given && path.resolve(given);
const Adds = Number(addsArg ?? 10);
if (!program || !(Adds > 0 && Adds < 64)) {
  process.stderr.write('usage: node bench/page_add_track_client.mjs PROGRAM [ADDS (1..63)]\n');
  process.exit(2);
}
const Sizes = (process.env.QUILLVAR_BENCH_SIZES ?? `8x12,${64 - Adds}x16`).split(',').map((s) => {
  const [tracks, scenes] = s.split('x').map(Number);
  return { tracks, scenes };
});

function StartProgram(size) {
  return StartProgramIn({ program, cwd: root, size, prefix: 'qv-add-bench-' });
}

/** Installed in the page before its own script: stamps the add's request and the session messages. */
function Instrument() {
  const Counted = ['sessionInit', 'sceneLayersChanged', 'trackState'];
  const bench = { sentAt: -1, lastAt: -1, lastSessionMessageAt: -1, counts: {}, longTasks: [] };
  window.__addBench = bench;
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(url, protocols) {
      super(url, protocols);
      this.addEventListener('message', (ev) => {
        const type = /"type":"([^"]*)"/.exec(String(ev.data))?.[1];
        if (!Counted.includes(type)) return;
        bench.lastSessionMessageAt = performance.now();
        if (bench.sentAt < 0) return;
        bench.counts[type] = (bench.counts[type] ?? 0) + 1;
        bench.lastAt = bench.lastSessionMessageAt;
      });
    }
    send(data) {
      if (String(data).includes('"type":"addTrack"')) {
        bench.sentAt = performance.now();
        bench.counts = {};
        bench.lastAt = -1;
      }
      super.send(data);
    }
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) bench.longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
}

/**
 * Resolves with the page's clock at the first frame in which the grid counts one more track and
 * shows, at the column `col` (0-based), a header that is not a return track's, with its cells.
 */
function DrawnFrame(page, before, col) {
  return page.evaluate(
    ({ before, col }) =>
      new Promise((resolve) => {
        const started = performance.now();
        const frame = () => {
          const grid = document.querySelector('.grid');
          const head = grid?.dataset.tracks === String(before + 1) ? grid.querySelector(`.track-head[aria-colindex="${col + 2}"]`) : null;
          const ref = head && !/^Return/.test(head.querySelector('.track-name')?.textContent ?? '') ? head.getAttribute('data-track') : null;
          if (ref && grid.querySelector(`.cell[data-track="${ref}"]`)) return resolve(performance.now());
          if (performance.now() - started > 120000) return resolve(NaN);
          requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
    { before, col },
  );
}

async function Measure(size) {
  const target = StartProgram(size);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-add-bench-chromium-'));
  let context;
  const rows = [];
  const loadBefore = os.loadavg();
  try {
    const address = await target.address;
    context = await LaunchBrowser(chromium, chromiumPath, profile);
    const page = context.pages()[0] ?? (await context.newPage());
    await page.addInitScript(Instrument);
    await page.goto(address);
    await page.locator('.grid .cell').first().waitFor({ timeout: 180000 });
    const quiet = () =>
      page.waitForFunction((ms) => performance.now() - window.__addBench.lastSessionMessageAt >= ms, QuietMs, { timeout: 300000, polling: 100 });
    await quiet();
    const toRightEnd = () =>
      page.evaluate(() => {
        const s = document.querySelector('.grid-scroll');
        s.scrollTo({ left: s.scrollWidth, behavior: 'instant' });
      });
    for (let k = 0; k < Adds; k++) {
      const shown = await page.evaluate(() => Number(document.querySelector('.grid')?.dataset.tracks ?? 0));
      await page.getByRole('button', { name: 'Add track', exact: true }).click();
      // The new track's column comes before the return tracks, at the grid's right end; scrolled
      // there with the menu open, since the menu's button takes the focus back to the grid's corner.
      await toRightEnd();
      await page.waitForFunction((col) => document.querySelector(`.grid .track-head[aria-colindex="${col + 1}"]`) !== null, shown - 4, { timeout: 60000 });
      // The new column comes after the ordinary tracks: four of the columns are returns.
      const drawn = DrawnFrame(page, shown, shown - 4);
      await page.getByRole('menuitem', { name: 'Add audio track' }).click();
      // The menu gives the focus back to its button, inside the grid; a page that puts the focus
      // back on a cell after a new session would scroll to that cell, and the new column would not
      // be drawn. The focus leaves the grid, as after a click elsewhere.
      await page.evaluate(() => document.activeElement?.blur());
      const drawnAt = await drawn;
      await quiet();
      const b = await page.evaluate(() => window.__addBench);
      const tasks = b.longTasks.filter((t) => t.start >= b.sentAt && t.start <= drawnAt);
      const row = {
        size: `${size.tracks} x ${size.scenes}`,
        add: k + 1,
        tracksBefore: shown,
        drawnMs: Number.isFinite(drawnAt - b.sentAt) ? Math.round(drawnAt - b.sentAt) : `not drawn (${drawnAt}, ${b.sentAt})`,
        settledMs: Math.round(Math.max(drawnAt, b.lastAt) - b.sentAt),
        messages: b.counts,
        longestTaskMs: Math.round(Math.max(0, ...tasks.map((t) => t.duration))),
      };
      rows.push(row);
      process.stdout.write(`${JSON.stringify(row)}\n`);
    }
  } finally {
    await context?.close();
    fs.rmSync(profile, { recursive: true, force: true });
    await target.stop();
  }
  return { rows, loadBefore, loadAfter: os.loadavg() };
}

const Median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const Round2 = (xs) => xs.map((x) => Math.round(x * 100) / 100);

let peerMedian = NaN;
for (const [i, size] of Sizes.entries()) {
  try {
    const { rows, loadBefore, loadAfter } = await Measure(size);
    const drawn = rows.map((r) => r.drawnMs).filter(Number.isFinite);
    const summary = {
      size: `${size.tracks} x ${size.scenes}`,
      adds: rows.length,
      drawnMedianMs: Median(drawn),
      drawnWorstMs: Math.max(...drawn),
      settledMedianMs: Median(rows.map((r) => r.settledMs)),
      longestTaskMs: Math.max(...rows.map((r) => r.longestTaskMs)),
      messagesPerAdd: rows[rows.length - 1]?.messages,
      loadAverage: { before: Round2(loadBefore), after: Round2(loadAfter) },
    };
    if (i === 0) peerMedian = summary.drawnMedianMs;
    else summary.ratioToPeer = Math.round((summary.drawnMedianMs / peerMedian) * 100) / 100;
    process.stdout.write(`${JSON.stringify({ summary })}\n`);
  } catch (err) {
    process.stdout.write(`${JSON.stringify({ size: `${size.tracks} x ${size.scenes}`, error: String(err).slice(0, 2000) })}\n`);
  }
}
