// The peer of the round-trip benchmark: a minimal WebSocket server on the loopback address that only
// answers each message with an acknowledgement. Prints its port, then serves until it is killed.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'web', 'package.json'));
const { WebSocketServer } = require('ws');

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
server.on('connection', (socket) => {
  socket.on('message', () => socket.send('{"type":"ack","ok":true}'));
});
server.on('listening', () => {
  process.stdout.write(`${server.address().port}\n`);
});
