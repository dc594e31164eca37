// The page of the checkpoint benchmark (bench/checkpoint_tone_bench.cpp), a process of its own. It logs
// in to the running program as the page does (launch address, cookie, upgrade, "getSession") and prints
// one JSON line once the session has come. At the first line on its standard input it makes one unsaved
// edit (renames track TRACK to NAME) and prints the program's answer as a second line. It stays
// connected, as a performer's page does, reading what the program sends, until its standard input ends,
// and prints a third line: the messages it got after the edit and the longest gap between two of them
// (a checkpoint holds the thread that answers the page for as long as it writes).
// Usage: node checkpoint_page_client.mjs ADDRESS TRACK NAME
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'web', 'package.json'));
const WebSocket = require('ws');

const [address, trackId, name] = process.argv.slice(2, 5);
const print = (line) => new Promise((r) => process.stdout.write(`${JSON.stringify(line)}\n`, r));

function waitFor(socket, what, predicate, seconds = 60) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${seconds} s`)), seconds * 1000);
    const listener = (data) => {
      const message = JSON.parse(data);
      if (!predicate(message)) return;
      clearTimeout(timer);
      socket.off('message', listener);
      resolve(message);
    };
    socket.on('message', listener);
  });
}

let socket = null;
try {
  const page = new URL(address);
  const res = await fetch(address, { redirect: 'manual' });
  const cookie = (res.headers.get('set-cookie') ?? '').split(';')[0];
  socket = new WebSocket(`ws://${page.host}/bridge`, {
    headers: { Cookie: cookie }, origin: page.origin, perMessageDeflate: false, maxPayload: 64 << 20,
  });
  await new Promise((resolve, reject) => {
    socket.on('open', resolve);
    socket.on('error', reject);
  });
  const session = waitFor(socket, 'sessionInit', (m) => m.type === 'sessionInit');
  socket.send(JSON.stringify({ type: 'getSession', requestId: 'bench-session' }));
  await session;
  const input = readline.createInterface({ input: process.stdin });
  const ended = new Promise((resolve) => input.on('close', resolve));
  const asked = new Promise((resolve) => input.once('line', resolve));
  await print({ ready: true });
  if (await Promise.race([asked.then(() => true), ended.then(() => false)]) === false) {
    throw new Error('standard input ended before the edit was asked for');
  }

  let messages = 0;
  let last = process.hrtime.bigint();
  let longestGapMs = 0;
  socket.on('message', () => {
    const now = process.hrtime.bigint();
    longestGapMs = Math.max(longestGapMs, Number(now - last) / 1e6);
    last = now;
    ++messages;
  });
  const ack = waitFor(socket, 'answer to setTrackName', (m) => m.type === 'ack' && m.op === 'setTrackName');
  socket.send(JSON.stringify({ type: 'setTrackName', requestId: 'bench-edit', trackId, name }));
  const answer = await ack;
  await print({ edit: answer });

  const started = process.hrtime.bigint();
  longestGapMs = 0;
  messages = 0;
  last = started;
  await ended;
  await print({
    messages,
    seconds: Number(process.hrtime.bigint() - started) / 1e9,
    longest_gap_ms: longestGapMs,
    connected: socket.readyState === WebSocket.OPEN,
  });
} catch (error) {
  await print({ error: String(error.message ?? error) });
} finally {
  socket?.terminate();
}
// The give-up timers of the waits above would keep the process alive.
process.exit(0);
