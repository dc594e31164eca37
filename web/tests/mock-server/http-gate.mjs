// The mock program's door: launch token, session cookie, Host and Origin checks, and the page's
// files, served the way the program serves them. Node; test support only.

import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';

const ContentTypes = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.json': 'application/json; charset=utf-8',
    '.svg': 'image/svg+xml',
    '.png': 'image/png',
    '.ico': 'image/x-icon',
    '.woff2': 'font/woff2',
};

const CookieName = 'qv_session';

export class HttpGate {
    constructor(distDir) {
        this.distDir = path.resolve(distDir);
        this.launchToken = randomBytes(16).toString('hex');
        this.sessionCookie = randomBytes(16).toString('hex');
        this.tokenSpent = false;
        this.port = 0;
    }

    get address() {
        return `http://127.0.0.1:${this.port}/?launch=${this.launchToken}`;
    }

    hostAllowed(req) {
        const host = req.headers.host;
        return host === `127.0.0.1:${this.port}` || host === `localhost:${this.port}`;
    }

    originAllowed(req) {
        const origin = req.headers.origin;
        return origin === `http://127.0.0.1:${this.port}` || origin === `http://localhost:${this.port}`;
    }

    hasCookie(req) {
        const header = req.headers.cookie ?? '';
        return header.split(';').some((part) => part.trim() === `${CookieName}=${this.sessionCookie}`);
    }

    /** True when the WebSocket upgrade may go ahead. */
    upgradeAllowed(req) {
        const url = new URL(req.url ?? '/', 'http://x');
        return url.pathname === '/bridge' && this.hostAllowed(req) && this.originAllowed(req) && this.hasCookie(req);
    }

    async handle(req, res) {
        if (!this.hostAllowed(req)) return this.refuse(res, 'foreign host');
        if (req.method !== 'GET' && req.method !== 'HEAD') return this.refuse(res, 'method', 405);
        const url = new URL(req.url ?? '/', 'http://x');
        const headers = { 'Cache-Control': 'no-cache, no-store', 'X-Content-Type-Options': 'nosniff' };
        if (!this.hasCookie(req)) {
            const token = url.searchParams.get('launch');
            if (this.tokenSpent || token !== this.launchToken) return this.refuse(res, 'no session');
            this.tokenSpent = true;
            headers['Set-Cookie'] = `${CookieName}=${this.sessionCookie}; HttpOnly; SameSite=Strict; Path=/`;
        }
        let rel;
        try {
            rel = decodeURIComponent(url.pathname);
        } catch {
            return this.refuse(res, 'bad path', 400);
        }
        if (rel === '/') rel = '/index.html';
        if (rel.includes('\0') || rel.split('/').some((seg) => seg === '..')) return this.refuse(res, 'bad path', 400);
        const file = path.join(this.distDir, rel);
        if (!file.startsWith(this.distDir + path.sep)) return this.refuse(res, 'bad path', 400);
        let body;
        try {
            body = await readFile(file);
        } catch {
            res.writeHead(404, headers).end('not found');
            return;
        }
        headers['Content-Type'] = ContentTypes[path.extname(file)] ?? 'application/octet-stream';
        res.writeHead(200, headers);
        res.end(req.method === 'HEAD' ? undefined : body);
    }

    refuse(res, why, code = 403) {
        process.stderr.write(`[mock] refused: ${why}\n`);
        res.writeHead(code, { 'Content-Type': 'text/plain' }).end('refused');
    }
}
