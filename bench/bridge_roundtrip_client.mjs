// The client of the round-trip benchmark, a process of its own. It measures N sequential small
// requests ("globalMidiSwing:set" with a request id) against the program's page bridge, from sending
// a request to receiving its "ack", then the same against the minimal `ws` peer (ws_ack_server.mjs),
// and prints one JSON line with the median and 99th percentile of each in microseconds.
// Usage: node bridge_roundtrip_client.mjs LAUNCH_ADDRESS [COUNT]
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'web', 'package.json'));
const WebSocket = require('ws');

const launch = process.argv[2];
const count = Number(process.argv[3] ?? 20000);
const warmup = 500;
const trace = (m) => { if (process.env.QV_BENCH_TRACE) process.stderr.write(`${m}\n`); };

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Sends requests one at a time; `isReply` recognises the answer to the request just sent.
async function measure(socket, isReply) {
  const samples = [];
  let resolveReply;
  socket.on('message', (data) => {
    if (samples.length === 0) trace(`got ${String(data).slice(0, 160)}`);
    if (resolveReply && isReply(data)) {
      const r = resolveReply;
      resolveReply = undefined;
      r();
    }
  });
  for (let i = 0; i < warmup + count; i++) {
    const id = `b${i}`;
    const text = JSON.stringify({ type: 'globalMidiSwing:set', ratio: 0.55 + (i % 10) * 0.01, resolution: 1, requestId: id });
    const t0 = process.hrtime.bigint();
    await new Promise((resolve) => {
      resolveReply = resolve;
      socket.send(text);
    });
    const us = Number(process.hrtime.bigint() - t0) / 1000;
    if (i >= warmup) samples.push(us);
  }
  samples.sort((a, b) => a - b);
  return { median_us: percentile(samples, 50), p99_us: percentile(samples, 99), count: samples.length };
}

function open(url, options) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url, options);
    socket.on('open', () => resolve(socket));
    socket.on('error', reject);
  });
}

async function ours() {
  const page = new URL(launch);
  const res = await fetch(launch, { redirect: 'manual' });
  const cookie = (res.headers.get('set-cookie') ?? '').split(';')[0];
  trace(`launch status ${res.status} cookie ${cookie ? 'set' : 'missing'}`);
  const socket = await open(`ws://${page.host}/bridge`, { headers: { Cookie: cookie }, origin: page.origin });
  trace('bridge open');
  // The reply is the "ack" (the receipt "commandAck" comes first and is not the answer).
  const result = await measure(socket, (data) => data.toString().includes('"type":"ack"'));
  socket.close();
  return result;
}

async function peer() {
  const child = spawn(process.execPath, [path.join(here, 'ws_ack_server.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => child.stdout.once('data', (d) => resolve(Number(String(d).trim()))));
  const socket = await open(`ws://127.0.0.1:${port}/`);
  const result = await measure(socket, () => true);
  socket.close();
  child.kill();
  return result;
}

const result = { ours: await ours(), ws_peer: await peer() };
process.stdout.write(`${JSON.stringify(result)}\n`);
process.exit(0);
