#!/usr/bin/env node
// A mock of the program's page connection, for the browser tests and for working on the page
// without the engine: serves the built page and speaks the page protocol over /bridge.
// Prints "Quillvar UI: <address>" like the program, so tests start either the same way.
//
//   node tests/mock-server/server.mjs [--dist DIR] [--port N] [--tracks N --scenes N] [--startup-ms N]
//
// Node; test support only. Listens on 127.0.0.1 only.

import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import { HttpGate } from './http-gate.mjs';
import { MockEngine } from './mock-engine.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function Arg(name, fallback) {
    const i = process.argv.indexOf(name);
    return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

/** Closes an old view when a new one connects; the page stops retrying on this code. */
const ViewReplacedCloseCode = 4000;

const gate = new HttpGate(Arg('--dist', path.join(here, '..', '..', 'dist')));
let seq = 0;
let view = null;

function Post(message) {
    if (!view || view.readyState !== view.OPEN) return;
    view.send(JSON.stringify({ ...message, uiStateSeq: ++seq }));
}

const engine = new MockEngine(Post, undefined, { tracks: Number(Arg('--tracks', '0')), scenes: Number(Arg('--scenes', '0')) });
// With --startup-ms the mock plays a program that is still starting: it reports its start-up
// progress and holds the session back until the time is up. The time counts from the first page's
// connection, so a browser slow to start on a busy machine still sees the start-up it came for.
const startupMs = Number(Arg('--startup-ms', '0'));
let readyAt = startupMs > 0 ? Infinity : 0;
const heldRequests = [];
const StartingUp = () => Date.now() < readyAt;
const startup = setInterval(() => {
    if (readyAt === Infinity) return;
    if (!StartingUp()) {
        clearInterval(startup);
        Post({ type: 'startupProgress', open: false });
        for (const request of heldRequests.splice(0)) engine.handle(request);
        return;
    }
    const total = 40;
    const done = Math.min(total, Math.floor(((Date.now() - (readyAt - startupMs)) / startupMs) * total));
    Post({
        type: 'startupProgress',
        open: true,
        title: 'Quillvar',
        statusLine: `Scanning plugins... (${done}/${total})`,
        detail: `Plugin${done + 1}.so`,
        notice: '',
        percent: Math.floor((done * 100) / total),
    });
}, 100);

const server = http.createServer((req, res) => {
    gate.handle(req, res).catch(() => res.destroy());
});
const sockets = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });

server.on('upgrade', (req, socket, head) => {
    if (!gate.upgradeAllowed(req)) {
        process.stderr.write('[mock] refused: websocket upgrade\n');
        socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n');
        return;
    }
    sockets.handleUpgrade(req, socket, head, (ws) => {
        if (readyAt === Infinity) readyAt = Date.now() + startupMs;
        const old = view;
        view = ws;
        if (old) old.close(ViewReplacedCloseCode, 'replaced by another view');
        ws.on('message', (data, isBinary) => {
            if (isBinary || ws !== view) return;
            let request;
            try {
                request = JSON.parse(data.toString('utf8'));
            } catch {
                return;
            }
            if (typeof request !== 'object' || request === null || Array.isArray(request)) return;
            if (StartingUp() && request.type === 'getSession') {
                heldRequests.push(request);
                return;
            }
            engine.handle(request);
        });
        ws.on('close', () => {
            if (view === ws) view = null;
        });
    });
});

const clock = setInterval(() => engine.tick(), 5);
const status = setInterval(() => engine.status(Date.now() / 1000), 150);

function Shutdown() {
    clearInterval(clock);
    clearInterval(status);
    clearInterval(startup);
    for (const ws of sockets.clients) ws.terminate();
    server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 500).unref();
}
process.on('SIGTERM', Shutdown);
process.on('SIGINT', Shutdown);

server.listen(Number(Arg('--port', process.env.QUILLVAR_UI_PORT ?? '0')), '127.0.0.1', () => {
    gate.port = server.address().port;
    process.stdout.write(`Quillvar UI: ${gate.address}\n`);
});
