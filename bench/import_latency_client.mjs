// The client of the import latency benchmark, a process of its own. It starts the real program on a
// fresh per-user folder (built-in silent output), connects as the page does and times the round trip
// of a cheap request ("getSelectedTrack", one at a time): first with nothing else going on (the peer),
// then while two browsed imports of ten minutes of 48 kHz stereo float samples each (230 MB decoded,
// sparse files) decode one after the other, from the moment they are sent until both are answered.
// It also reports how long the imports took and the program's peak resident memory. Prints one JSON
// line.
// The peer asks for as long as the imports are expected to take, so that both see the machine's load
// for as long: a busy machine's scheduling gaps show in the slowest round trips of either.
// Usage: node import_latency_client.mjs PROGRAM [PEER_SECONDS] [SECONDS_PER_FILE]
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

const [program] = process.argv.slice(2, 3);
const peerSeconds = Number(process.argv[3] ?? 15);
const frames = 48000 * Number(process.argv[4] ?? 600);

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-import-bench-'));
fs.mkdirSync(path.join(base, 'Quillvar'), { mode: 0o700 });
fs.writeFileSync(path.join(base, 'Quillvar', 'SettingsPreferences.xml'), JSON.stringify({
  initSongMode: 2, totalTracks: 8, totalScenes: 12, audioMidi: { AudioSampleRate: 44100, AudioBufferSize: 256 },
}));
const media = path.join(base, 'media');
fs.mkdirSync(media);

// Silence as a sparse file: the header and a length.
function sparseFloatWav(file) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + frames * 8, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(3, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(48000, 24);
  header.writeUInt32LE(48000 * 8, 28);
  header.writeUInt16LE(8, 32);
  header.writeUInt16LE(32, 34);
  header.write('data', 36);
  header.writeUInt32LE(frames * 8, 40);
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, header);
  fs.ftruncateSync(fd, 44 + frames * 8);
  fs.closeSync(fd);
}
sparseFloatWav(path.join(media, 'a.wav'));
sparseFloatWav(path.join(media, 'b.wav'));

const env = { ...process.env, LOCALAPPDATA: base, QUILLVAR_NO_BROWSER: '1', JACK_NO_START_SERVER: '1',
  JACK_DEFAULT_SERVER: 'qv-import-bench-no-server' };
const ms = (from, to) => Number(to - from) / 1e6;

function stats(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
  return { n: sorted.length, median_ms: at(0.5), p99_ms: at(0.99), max_ms: sorted[sorted.length - 1] ?? 0 };
}

function peakRssMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number((status.match(/^VmHWM:\s+(\d+)/m) ?? [0, 0])[1]) / 1024;
}

const result = {};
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
  // Every message goes to the one waiter whose test it passes.
  const waiters = [];
  socket.on('message', (data) => {
    const m = JSON.parse(data);
    const i = waiters.findIndex((w) => w.test(m));
    if (i >= 0) waiters.splice(i, 1)[0].resolve(m);
  });
  const next = (test) => new Promise((resolve, reject) => {
    waiters.push({ test, resolve });
    setTimeout(() => reject(new Error('no answer within 300 s')), 300000);
  });
  const ack = (op, id) => (m) => m.type === 'ack' && m.op === op && m._hostBridgeRequestId === id;
  const ask = async (message, op) => {
    const id = `r${Math.random().toString(36).slice(2)}`;
    const answered = next(ack(op ?? message.type, id));
    socket.send(JSON.stringify({ ...message, requestId: id }));
    return answered;
  };
  const sessionInit = next((m) => m.type === 'sessionInit');
  socket.send(JSON.stringify({ type: 'getSession', requestId: 's0' }));
  await sessionInit;
  const listed = next((m) => m.type === 'browser:dir');
  socket.send(JSON.stringify({ type: 'browser:listDir', requestId: 'b0', path: media }));
  await listed;

  const roundTrip = async () => {
    const t0 = process.hrtime.bigint();
    await ask({ type: 'getSelectedTrack' });
    return ms(t0, process.hrtime.bigint());
  };
  const peer = [];
  const peerUntil = process.hrtime.bigint() + BigInt(Math.round(peerSeconds * 1e9));
  while (process.hrtime.bigint() < peerUntil) peer.push(await roundTrip());
  result.peer = stats(peer);

  const t0 = process.hrtime.bigint();
  let pending = 2;
  const imports = [
    ask({ type: 'browser:importToCell', path: path.join(media, 'a.wav'), trackId: 't1', sceneId: 'sc1' }),
    ask({ type: 'browser:addToClipsPool', path: path.join(media, 'b.wav') }),
  ].map((p) => p.then((m) => {
    pending -= 1;
    if (!m.ok) throw new Error(`import refused: ${JSON.stringify(m)}`);
    return m;
  }));
  // Failures surface where the imports are awaited, below.
  for (const p of imports) p.catch(() => {});
  const during = [];
  const slowest = [];
  while (pending > 0) {
    const started = ms(t0, process.hrtime.bigint());
    const took = await roundTrip();
    during.push(took);
    slowest.push({ at_ms: Math.round(started), took_ms: Math.round(took * 10) / 10 });
    slowest.sort((a, b) => b.took_ms - a.took_ms);
    slowest.length = Math.min(slowest.length, 3);
  }
  await Promise.all(imports);
  result.imports_ms = ms(t0, process.hrtime.bigint());
  result.during_imports = stats(during);
  // Where the slowest round trips fell, from the moment the imports were sent.
  result.slowest_during_imports = slowest;
  result.peak_rss_MiB = peakRssMiB(child.pid);
  socket.close();
} catch (error) {
  result.error = String(error.message ?? error);
} finally {
  child.kill('SIGKILL');
  await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.on('exit', r)));
  if (process.env.QV_BENCH_KEEP === '1') result.kept = base;
  else fs.rmSync(base, { recursive: true, force: true });
}
process.stdout.write(`${JSON.stringify(result)}\n`, () => process.exit(0));
