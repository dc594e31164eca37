// The client of the start-up and idle benchmark, a process of its own. It starts the real program on
// a fresh per-user folder whose preferences ask for a session of TRACKS x SCENES at 256-frame blocks,
// times the "Quillvar UI:" line from the moment of the exec, connects as the page does (launch
// address, cookie, upgrade, "getSession") and times the first "sessionInit" after that line, then
// measures the program's processor use, wake-ups and resident memory while it idles (transport
// stopped, nothing playing), with the page connected (and the messages it is sent meanwhile) and after
// it has left. Prints one JSON line.
// Usage: node startup_client.mjs PROGRAM TRACKS SCENES DEVICE [IDLE_SECONDS [PEER_PID]]
//   DEVICE "none": no audio device can be opened, so the built-in silent output runs;
//   DEVICE "jack": the JACK server that is running (the dummy server of the tests, or the one
//   JACK_DEFAULT_SERVER names).
//   PEER_PID: a process measured in the same idle windows as the program (a trivial client of the same
//   JACK server), so that the two can be given as ratios of one run on one machine.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'web', 'package.json'));
const WebSocket = require('ws');

const [program, tracks, scenes, device] = process.argv.slice(2, 6);
const idleSeconds = Number(process.argv[6] ?? 5);
const peerPid = process.argv[7] ? Number(process.argv[7]) : 0;
const ticksPerSecond = 100;  // USER_HZ on Linux

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-startup-bench-'));
fs.mkdirSync(path.join(base, 'Quillvar'), { mode: 0o700 });
const audioMidi = { AudioSampleRate: 44100, AudioBufferSize: 256 };
if (device === 'jack') {
  Object.assign(audioMidi, {
    HostApiName: 'JACK Audio Connection Kit', AudioOutputDeviceName: 'system', AudioInputDeviceName: 'system',
  });
}
// No track monitors its input unless armed, and none is armed: on a device with inputs the session
// then stands still and may rest, as it does on the silent output, which has no inputs.
fs.writeFileSync(path.join(base, 'Quillvar', 'SettingsPreferences.xml'), JSON.stringify({
  initSongMode: 2, totalTracks: Number(tracks), totalScenes: Number(scenes), audioMidi,
  monitorAutoIndependentOfArm: false,
}));

// A recovery copy whose manifest is cut short, as a crash in the middle of its write leaves it: the
// program must announce it and start as fast as without it.
if (process.env.QV_BENCH_DAMAGED_RECOVERY === '1') {
  const recovery = path.join(base, 'Quillvar', 'Recovery');
  fs.mkdirSync(path.join(recovery, 'slot_a'), { recursive: true });
  fs.writeFileSync(path.join(recovery, 'manifest.json'), '{"schemaVersion": 1, "activeSl');
}

const env = { ...process.env, LOCALAPPDATA: base, QUILLVAR_NO_BROWSER: '1', JACK_NO_START_SERVER: '1' };
// No server under this name: PortAudio's JACK host finds none, and no sound card exists here.
if (device !== 'jack') env.JACK_DEFAULT_SERVER = 'qv-startup-bench-no-server';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ms = (from, to) => Number(to - from) / 1e6;

function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime + stime of every thread
}

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) ?? [0, 0])[1]);
  return { rss_MiB: kb('VmRSS') / 1024, anon_MiB: kb('RssAnon') / 1024, shmem_MiB: kb('RssShmem') / 1024 };
}

// Every context switch of the program's threads: each time one went to sleep and was woken again
// (voluntary) and each time it was preempted (involuntary), per thread, with the thread's name, for the
// threads alive at both reads.
function wakeups(pid) {
  const counts = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const field = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) ?? [0, 0])[1]);
      const name = (status.match(/^Name:\s+(.*)$/m) ?? [0, '?'])[1];
      counts.set(tid, { name, n: field('voluntary_ctxt_switches') + field('nonvoluntary_ctxt_switches') });
    } catch {
      // The thread ended meanwhile.
    }
  }
  return counts;
}

// The wake-ups between two reads of `wakeups`, in total and per thread name.
function woken(w0, w1) {
  let total = 0;
  const byThread = {};
  for (const [tid, { name, n }] of w1) {
    if (!w0.has(tid)) continue;
    const d = n - w0.get(tid).n;
    total += d;
    byThread[name] = (byThread[name] ?? 0) + d;
  }
  return { total, byThread };
}

// The processor use (percent of one core), the wake-ups per second and, with a page connected, the
// page messages per second by type, over the idle window; the peer's use and wake-ups over the same
// window.
async function idle(pid, inbox) {
  const t0 = process.hrtime.bigint();
  const c0 = cpuTicks(pid);
  const w0 = wakeups(pid);
  const p0 = peerPid ? { c: cpuTicks(peerPid), w: wakeups(peerPid) } : null;
  if (inbox) inbox.clear();
  await sleep(idleSeconds * 1000);
  const c1 = cpuTicks(pid);
  const w1 = wakeups(pid);
  const p1 = peerPid ? { c: cpuTicks(peerPid), w: wakeups(peerPid) } : null;
  const seconds = ms(t0, process.hrtime.bigint()) / 1000;
  const { total, byThread } = woken(w0, w1);
  for (const name of Object.keys(byThread)) byThread[name] = Math.round((10 * byThread[name]) / seconds) / 10;
  const rates = {};
  for (const [type, n] of inbox ?? []) rates[type] = Math.round((10 * n) / seconds) / 10;
  const result = { cpu: (100 * (c1 - c0)) / ticksPerSecond / seconds, wakeups: total / seconds, byThread, rates };
  if (peerPid) {
    result.peerCpu = (100 * (p1.c - p0.c)) / ticksPerSecond / seconds;
    result.peerWakeups = woken(p0.w, p1.w).total / seconds;
  }
  return result;
}

// Node loads its fetch implementation on the first call, which takes tens of milliseconds: done here,
// before the clock starts, so that the time to the first "sessionInit" is the program's and not this
// client's.
await (await fetch('data:text/plain,warm-up')).text();

const result = { tracks: Number(tracks), scenes: Number(scenes), device };
const started = process.hrtime.bigint();
const child = spawn(program, [], { env, cwd: base, stdio: ['ignore', 'pipe', 'ignore'] });
try {
  const address = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      if (line.startsWith('Quillvar UI: ')) resolve(line.slice('Quillvar UI: '.length));
    });
    child.on('exit', () => reject(new Error('the program ended before its UI line')));
    setTimeout(() => reject(new Error('no UI line within 60 s')), 60000);
  });
  const uiLine = process.hrtime.bigint();
  result.ui_line_ms = ms(started, uiLine);

  const page = new URL(address);
  const res = await fetch(address, { redirect: 'manual' });
  const cookie = (res.headers.get('set-cookie') ?? '').split(';')[0];
  const socket = new WebSocket(`ws://${page.host}/bridge`, {
    headers: { Cookie: cookie }, origin: page.origin, perMessageDeflate: false, maxPayload: 64 << 20,
  });
  await new Promise((resolve, reject) => {
    socket.on('open', resolve);
    socket.on('error', reject);
  });
  await new Promise((resolve, reject) => {
    socket.on('message', (data) => {
      if (JSON.parse(data).type === 'sessionInit') resolve();
    });
    socket.send(JSON.stringify({ type: 'getSession', requestId: 'bench-1' }));
    setTimeout(() => reject(new Error('no sessionInit within 30 s')), 30000);
  });
  result.session_init_after_ui_ms = ms(uiLine, process.hrtime.bigint());

  const inbox = new Map();
  socket.on('message', (data) => {
    const type = JSON.parse(data).type;
    inbox.set(type, (inbox.get(type) ?? 0) + 1);
  });
  // Start-up work settles: the refreshes that follow the first "sessionInit" have gone out once a whole
  // second brought only the periodic messages (at most 20 s, on a loaded machine).
  const periodic = new Set(['enginePerf', 'trackMeters', 'sessionRecordState']);
  let lastOther = process.hrtime.bigint();
  socket.on('message', (data) => {
    if (!periodic.has(JSON.parse(data).type)) lastOther = process.hrtime.bigint();
  });
  const settleStarted = process.hrtime.bigint();
  do {
    await sleep(250);
  } while (ms(lastOther, process.hrtime.bigint()) < 1000 && ms(settleStarted, process.hrtime.bigint()) < 20000);
  const withPage = await idle(child.pid, inbox);
  result.idle_cpu_pct_page = withPage.cpu;
  result.idle_wakeups_per_s_page = withPage.wakeups;
  result.page_messages_per_s = withPage.rates;
  result.wakeups_per_s_by_thread_page = withPage.byThread;
  if (peerPid) {
    result.peer_idle_cpu_pct_page = withPage.peerCpu;
    result.peer_idle_wakeups_per_s_page = withPage.peerWakeups;
  }
  Object.assign(result, memory(child.pid));
  socket.close();
  await sleep(500);
  const alone = await idle(child.pid, null);
  result.idle_cpu_pct = alone.cpu;
  result.idle_wakeups_per_s = alone.wakeups;
  result.wakeups_per_s_by_thread = alone.byThread;
  if (peerPid) {
    result.peer_idle_cpu_pct = alone.peerCpu;
    result.peer_idle_wakeups_per_s = alone.peerWakeups;
  }
} catch (error) {
  result.error = String(error.message ?? error);
} finally {
  child.kill('SIGKILL');
  await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.on('exit', r)));
  fs.rmSync(base, { recursive: true, force: true });
}
// The give-up timers of the waits above would keep the process alive.
process.stdout.write(`${JSON.stringify(result)}\n`, () => process.exit(0));
