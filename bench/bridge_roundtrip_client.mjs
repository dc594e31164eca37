// The client of the round-trip benchmark, a process of its own. It measures N sequential small
// requests ("globalMidiSwing:set" with a request id) against the program's page bridge, from sending
// a request to receiving its "ack", and the same against the minimal `ws` peer (ws_ack_server.mjs),
// and prints one JSON line with the median and 99th percentile of each in microseconds, and the
// rounds in which ours had the lower median.
// Both servers are measured by the same code with the same messages and the same reply test, in
// alternating blocks (ABBA order) after a warm-up of each, so that neither side profits from a client
// that the other has warmed up, nor from a quieter moment of a busy machine.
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
const warmup = 2000;
const block = 1000;
const trace = (m) => { if (process.env.QV_BENCH_TRACE) process.stderr.write(`${m}\n`); };

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  return { median_us: percentile(sorted, 50), p99_us: percentile(sorted, 99), count: sorted.length };
}

// The answer to a request is the message whose "type" is "ack"; our bridge sends the receipt
// "commandAck" first, which is not the answer. The peer's answer passes the same test.
const isReply = (data) => data.includes('"type":"ack"');

// One side of the comparison: sends requests one at a time over `socket` and times each.
function endpoint(name, socket) {
  let resolveReply;
  socket.on('message', (data) => {
    if (resolveReply && isReply(data)) {
      const r = resolveReply;
      resolveReply = undefined;
      r();
    }
  });
  let next = 0;
  const samples = [];
  return {
    name,
    samples,
    async run(n, keep) {
      for (let k = 0; k < n; k++, next++) {
        const text = JSON.stringify({
          type: 'globalMidiSwing:set', ratio: 0.55 + (next % 10) * 0.01, resolution: 1, requestId: `b${next}`,
        });
        const t0 = process.hrtime.bigint();
        await new Promise((resolve) => {
          resolveReply = resolve;
          socket.send(text);
        });
        const us = Number(process.hrtime.bigint() - t0) / 1000;
        if (keep) samples.push(us);
      }
    },
  };
}

function open(url, options) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url, options);
    socket.on('open', () => resolve(socket));
    socket.on('error', reject);
  });
}

async function openOurs() {
  const page = new URL(launch);
  const res = await fetch(launch, { redirect: 'manual' });
  const cookie = (res.headers.get('set-cookie') ?? '').split(';')[0];
  trace(`launch status ${res.status} cookie ${cookie ? 'set' : 'missing'}`);
  // Neither side compresses: the bridge does not negotiate it and the peer does not offer it.
  return open(`ws://${page.host}/bridge`, { headers: { Cookie: cookie }, origin: page.origin, perMessageDeflate: false });
}

async function openPeer() {
  const child = spawn(process.execPath, [path.join(here, 'ws_ack_server.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => child.stdout.once('data', (d) => resolve(Number(String(d).trim()))));
  return { child, socket: await open(`ws://127.0.0.1:${port}/`, { perMessageDeflate: false }) };
}

const oursSocket = await openOurs();
trace('bridge open');
const peer = await openPeer();
const ours = endpoint('ours', oursSocket);
const theirs = endpoint('ws_peer', peer.socket);

for (let done = 0; done < warmup; done += block) {
  await ours.run(block, false);
  await theirs.run(block, false);
}
// Each round's two blocks ran side by side, so the difference of their medians is free of the
// machine's slower drifts: how often ours was ahead, and by how much in the middle round.
const gains = [];
for (let round = 0; ours.samples.length < count; round++) {
  const n = Math.min(block, count - ours.samples.length);
  const order = round % 2 === 0 ? [ours, theirs] : [theirs, ours];
  for (const side of order) await side.run(n, true);
  const blockMedian = (side) => summary(side.samples.slice(-n)).median_us;
  gains.push(blockMedian(theirs) - blockMedian(ours));
}
const sortedGains = [...gains].sort((a, b) => a - b);

oursSocket.close();
peer.socket.close();
peer.child.kill();
const result = {
  ours: summary(ours.samples),
  ws_peer: summary(theirs.samples),
  paired: {
    rounds: gains.length,
    ours_ahead: gains.filter((g) => g > 0).length,
    median_gain_us: percentile(sortedGains, 50),
  },
};
process.stdout.write(`${JSON.stringify(result)}\n`);
process.exit(0);
