// The built page in headless Chromium against a program that speaks the page protocol: the mock
// by default, the real program when QUILLVAR_BIN names it. The messages on the wire are recorded
// through a WebSocket route, so the checks compare what the page shows with what the program
// said, whichever program that is. Skipped, with a message, when Chromium is not installed.

import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page, type WebSocketRoute } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { StartTarget, type Target } from './target';

const chromiumPath = process.env.QUILLVAR_CHROMIUM ?? '/usr/bin/chromium';
const haveChromium = existsSync(chromiumPath);
if (!haveChromium) {
    console.warn(`browser tests skipped: ${chromiumPath} not found (install Debian's "chromium" package to run them)`);
}

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const resultsDir = path.join(webDir, 'test-results');
const ChromiumFlags = [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];
const Wait = { timeout: 20000 };

type Frame = Record<string, unknown> & { type: string };

/** Both directions of the page's connection, recorded, with a hook to alter what the page sends. */
class Wire {
    readonly sent: Frame[] = [];
    readonly received: Frame[] = [];
    tamper: ((request: Frame) => Frame) | null = null;
    private route: WebSocketRoute | null = null;
    private server: ReturnType<WebSocketRoute['connectToServer']> | null = null;
    connections = 0;

    async install(page: Page): Promise<void> {
        await page.routeWebSocket(/\/bridge$/, (ws) => {
            this.connections += 1;
            this.route = ws;
            const server = ws.connectToServer();
            this.server = server;
            ws.onMessage((text) => {
                let frame = JSON.parse(String(text)) as Frame;
                if (this.tamper) frame = this.tamper(frame);
                this.sent.push(frame);
                server.send(JSON.stringify(frame));
            });
            server.onMessage((text) => {
                this.received.push(JSON.parse(String(text)) as Frame);
                ws.send(text);
            });
        });
    }

    /** Sends a request of the test's own to the program over the page's connection. */
    inject(request: Frame): void {
        this.server?.send(JSON.stringify(request));
    }

    /** Drops the page's connection the way a network failure would. */
    async drop(): Promise<void> {
        await this.route?.close({ code: 1011, reason: 'dropped by test' });
    }

    of(type: string): Frame[] {
        return this.received.filter((f) => f.type === type);
    }

    lastSession(): Frame {
        const docs = this.of('sessionInit');
        expect(docs.length).toBeGreaterThan(0);
        return docs[docs.length - 1];
    }

    replyTo(request: Frame): Frame | undefined {
        return this.received.find((f) => f.type === 'ack' && f._hostBridgeRequestId === request._hostBridgeRequestId);
    }
}

async function Until(condition: () => boolean, what: string): Promise<void> {
    const deadline = Date.now() + Wait.timeout;
    while (!condition()) {
        if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 20));
    }
}

/** Two seconds of a 220 Hz tone as 16-bit mono WAV: a clip the program can import. */
function ToneWav(): Buffer {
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
    for (let i = 0; i < frames; i++) wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 220 * i) / rate)), 44 + i * 2);
    return wav;
}

function CellSelector(trackRef: string, sceneId: string, state?: string): string {
    return `.cell[data-track="${trackRef}"][data-scene="${sceneId}"]${state ? `[data-state="${state}"]` : ''}`;
}

describe.skipIf(!haveChromium)('the performer page in a browser', () => {
    let target: Target;
    let context: BrowserContext;
    let page: Page;
    let profileDir: string;
    const wire = new Wire();
    const pageErrors: string[] = [];

    beforeAll(async () => {
        target = await StartTarget();
        profileDir = mkdtempSync(path.join(tmpdir(), 'quillvar-chromium-'));
        context = await chromium.launchPersistentContext(profileDir, {
            executablePath: chromiumPath,
            headless: true,
            args: ChromiumFlags,
            viewport: { width: 1280, height: 800 },
        });
        page = context.pages()[0] ?? (await context.newPage());
        page.on('pageerror', (err) => pageErrors.push(String(err)));
        page.on('console', (msg) => {
            if (msg.type() === 'error') pageErrors.push(msg.text());
        });
        await wire.install(page);
        await page.goto(target.address);
    });

    afterAll(async () => {
        await context?.close();
        if (profileDir) rmSync(profileDir, { recursive: true, force: true });
        await target?.stop();
    });

    it('shows the session grid as the program describes it', async () => {
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
        const session = wire.lastSession();
        const tracks = session.tracks as { id: string; name: string }[];
        const scenes = session.scenes as { id: string; name: string }[];

        expect(await page.locator('.track-name').allTextContents()).toEqual(tracks.map((t) => t.name));
        expect(await page.locator('.scene-name').count()).toBe(scenes.length);
        expect(await page.locator('.cell').count()).toBe(tracks.length * scenes.length);

        // Every cell the program reported with layers shows its clip; the launch token is gone
        // from the address.
        await Until(() => wire.of('sceneLayersChanged').length >= tracks.length * scenes.length, 'the cells');
        for (const cell of wire.of('sceneLayersChanged')) {
            const layers = cell.layers as { clipName: string; name: string }[];
            const el = page.locator(CellSelector(String(cell.trackId), String(cell.sceneId)));
            if (layers.length > 0) await expect(el.locator('.cell-label').textContent()).resolves.toBe(layers[0].clipName || layers[0].name);
            else expect(await el.getAttribute('data-state')).toBe('empty');
        }
        expect(new URL(page.url()).searchParams.has('launch')).toBe(false);
        expect(pageErrors).toEqual([]);
    });

    it('fires a cell with a clip and shows it playing', async (ctx) => {
        const hasClip = (c: Frame) => (c.layers as unknown[]).length > 0;
        if (!wire.of('sceneLayersChanged').some(hasClip)) {
            // A fresh session of the program has no clip yet: import one into the first cell.
            const tracks = wire.lastSession().tracks as { id: string }[];
            if (tracks.length === 0) return ctx.skip('the session has no track to import a clip into');
            const file = path.join(profileDir, 'tone.wav');
            writeFileSync(file, ToneWav());
            wire.inject({ type: 'browser:importToCell', path: file, trackId: tracks[0].id, sceneId: 'sc1' });
            await Until(() => wire.of('sceneLayersChanged').some(hasClip), 'the imported clip');
        }
        const withClip = wire.of('sceneLayersChanged').find(hasClip)!;
        const selector = CellSelector(String(withClip.trackId), String(withClip.sceneId));

        await page.locator('.transport-play').click();
        await page.locator(`${selector} .cell-fire`).click();
        const fire = wire.sent.find((f) => f.type === 'fireCell')!;
        expect(fire.sceneId).toBe(withClip.sceneId);
        await Until(() => wire.replyTo(fire) !== undefined, 'the fireCell reply');
        expect(wire.replyTo(fire)!.ok).toBe(true);
        await page.locator(CellSelector(String(withClip.trackId), String(withClip.sceneId), 'playing')).waitFor(Wait);
        expect(await page.locator('.transport-play').getAttribute('aria-pressed')).toBe('true');
    });

    it('shows meters and the engine load', async () => {
        await page.locator('[data-testid="engine-load"]', { hasText: /^\d+%$/ }).waitFor(Wait);
        await Until(() => wire.of('trackMeters').length > 0, 'a meter message');
        await page.waitForFunction(() =>
            [...document.querySelectorAll('.meter')].some((m) => Number(m.getAttribute('aria-valuenow') ?? 0) > 0),
        );
    });

    it('sends a typed tempo and shows the tempo the program reports', async () => {
        const input = page.getByLabel('Tempo in beats per minute');
        await input.click();
        await input.fill('128');
        await input.press('Enter');
        await page.locator('.tempo-input[data-bpm="128.00"]').waitFor(Wait);
        const request = wire.sent.find((f) => f.type === 'tempo:set')!;
        expect(request.bpm).toBe(128);
        expect(wire.received.some((f) => (f.type === 'tempo' || f.type === 'stateChanged') && f.bpm === 128)).toBe(true);
    });

    it('shows a refused request in plain words', async () => {
        // The next launch is made to name a track that does not exist, so the program refuses it.
        wire.tamper = (f) => (f.type === 'fireCell' ? { ...f, trackId: 987654 } : f);
        await page.locator('.cell-fire').first().click();
        wire.tamper = null;
        const notice = page.locator('.notice[data-kind="refusal"]');
        await notice.waitFor(Wait);
        expect(await notice.textContent()).toContain('Fire cell');
        expect(await notice.textContent()).toContain('refused: that track no longer exists');
    });

    it('plays and stops with Space and fires the cell chosen with the arrows and Enter', async () => {
        await page.locator('.transport-stop').click();
        await page.locator('.transport-play[aria-pressed="false"]').waitFor(Wait);
        await page.locator('.keys').click();
        await page.keyboard.press('Space');
        await page.locator('.transport-play[aria-pressed="true"]').waitFor(Wait);
        await page.keyboard.press('Space');
        await page.locator('.transport-play[aria-pressed="false"]').waitFor(Wait);

        await page.keyboard.press('ArrowDown'); // takes the focus into the grid
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowRight');
        const focused = await page.evaluate(() => {
            const cell = document.activeElement?.closest('.cell') as HTMLElement | null;
            return cell ? { track: cell.dataset.track, scene: cell.dataset.scene } : null;
        });
        expect(focused).not.toBeNull();
        const before = wire.sent.length;
        await page.keyboard.press('Enter');
        await Until(() => wire.sent.slice(before).some((f) => f.type === 'fireCell'), 'the keyboard launch');
        const fire = wire.sent.slice(before).find((f) => f.type === 'fireCell')!;
        expect(fire.sceneId).toBe(focused!.scene);
        const session = wire.lastSession();
        const track = (session.tracks as { id: string; internalTrackId: number }[]).find((t) => t.id === focused!.track)!;
        expect(fire.trackId).toBe(track.internalTrackId);
        // Space must not also press the focused cell.
        const firesBefore = wire.sent.filter((f) => f.type === 'fireCell').length;
        await page.keyboard.press('Space');
        await page.locator('.transport-play[aria-pressed="true"]').waitFor(Wait);
        expect(wire.sent.filter((f) => f.type === 'fireCell').length).toBe(firesBefore);
    });

    it('launches scenes and records, and the grid shows it (screenshot)', async () => {
        const session = wire.lastSession();
        const firstScene = (session.scenes as { id: string }[])[0].id;
        await page.getByRole('button', { name: /^Launch scene/ }).first().click();
        const launch = wire.sent.filter((f) => f.type === 'fireScene').pop()!;
        expect(launch.sceneId).toBe(firstScene);
        await Until(() => wire.replyTo(launch) !== undefined, 'the fireScene reply');
        expect(wire.replyTo(launch)!.ok).toBe(true);
        await page.locator(`.cell[data-scene="${firstScene}"][data-state="playing"]`).first().waitFor(Wait);

        // Record into the second scene of an armed track, then queue a launch, for the picture.
        const armed = page.locator('.track-head[data-armed="true"]').first();
        if ((await armed.count()) > 0) {
            const ref = await armed.getAttribute('data-track');
            const secondScene = (session.scenes as { id: string }[])[1]?.id;
            if (ref && secondScene) {
                await page.locator(`${CellSelector(ref, secondScene)} .cell-record`).click();
                await page.locator(CellSelector(ref, secondScene, 'recording')).waitFor(Wait);
            }
        }
        await page.locator('.cell[data-state="stopped"] .cell-fire').first().click();
        await Until(() => wire.of('trackState').some((t) => t.isTriggeredForPlaying === true), 'a queued launch');
        await page.locator('.cell[data-state="queued"]').first().waitFor(Wait);
        await page.mouse.move(0, 0);

        mkdirSync(resultsDir, { recursive: true });
        await page.screenshot({ path: path.join(resultsDir, 'grid.png') });
    });

    it('tells the performer when the connection drops, and recovers the session', async () => {
        const sessionsBefore = wire.of('sessionInit').length;
        await wire.drop();
        await page.locator('.banner', { hasText: 'Connection to Quillvar lost' }).waitFor(Wait);
        await page.locator('.banner').waitFor({ state: 'hidden', ...Wait });
        await Until(() => wire.of('sessionInit').length > sessionsBefore, 'the session after reconnecting');
        await page.locator('.link-indicator[data-state="open"]').waitFor(Wait);
    });

    it('gets the session again after a reload', async () => {
        const sessionsBefore = wire.of('sessionInit').length;
        const connectionsBefore = wire.connections;
        await page.reload();
        await Until(() => wire.of('sessionInit').length > sessionsBefore, 'the session after the reload');
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
        expect(wire.connections).toBe(connectionsBefore + 1);
        const tracks = wire.lastSession().tracks as { name: string }[];
        expect(await page.locator('.track-name').allTextContents()).toEqual(tracks.map((t) => t.name));
        expect(pageErrors).toEqual([]);
    });
});
