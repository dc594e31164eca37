// A plug-in's own editor opened and closed from the slot list, in a browser against the real program
// (tests/browser/run-program.mjs) with the in-tree VST 3 test bundles: the editor button opens the
// gain plug-in's editor window on the program's X display (a private Xvfb started here when no display
// is set), the slot shows it open, and the button closes it again. The mock has no plug-ins: skipped
// there. Skipped, with a message, when Chromium or Xvfb is not installed.

import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromiumPath, ChromiumFlags, haveChromium } from './harness';
import { StartTarget, type Target } from './target';
import { Until, Wait, Wire } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);
const haveDisplay = Boolean(process.env.DISPLAY) || spawnSync('sh', ['-c', 'command -v Xvfb'], { encoding: 'utf8' }).status === 0;
if (!haveDisplay) console.warn('plug-in editor browser test skipped: no DISPLAY and no Xvfb');

// A display for the program's editor windows: the one set, else a private Xvfb stopped at the end.
async function StartDisplay(): Promise<{ display: string; server?: ChildProcess }> {
    if (process.env.DISPLAY) return { display: process.env.DISPLAY };
    const server = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x1024x24'], {
        stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    const number = await new Promise<string>((resolve, reject) => {
        let text = '';
        const timer = setTimeout(() => reject(new Error('Xvfb did not report its display')), 10000);
        server.stdio[3]!.on('data', (chunk: Buffer) => {
            text += chunk.toString();
            if (text.includes('\n')) {
                clearTimeout(timer);
                resolve(text.trim());
            }
        });
    });
    return { display: `:${number}`, server };
}

describe.skipIf(!haveChromium || !forProgram || !haveDisplay)('plug-in editors from the slot list against the program', () => {
    let target: Target;
    let context: BrowserContext;
    let page: Page;
    let profileDir: string;
    let xserver: ChildProcess | undefined;
    const wire = new Wire();
    const pageErrors: string[] = [];

    beforeAll(async () => {
        const { display, server } = await StartDisplay();
        xserver = server;
        target = await StartTarget(undefined, 0, { withTestPlugins: true, env: { DISPLAY: display } });
        profileDir = mkdtempSync(path.join(tmpdir(), 'quillvar-chromium-'));
        context = await chromium.launchPersistentContext(profileDir, { executablePath: chromiumPath, headless: true, args: ChromiumFlags, viewport: { width: 1280, height: 800 } });
        page = context.pages()[0] ?? (await context.newPage());
        page.on('pageerror', (err) => pageErrors.push(String(err)));
        await wire.install(page);
        await page.goto(target.address);
        await Until(() => wire.of('sessionInit').length > 0, 'the session');
        await page.getByRole('tab', { name: 'Plug-ins' }).click();
        await page.locator('#view-plugins').waitFor(Wait);
    });

    afterAll(async () => {
        await context?.close();
        if (profileDir) rmSync(profileDir, { recursive: true, force: true });
        if (target) {
            const end = await target.stop();
            expect(end, `the program did not stop cleanly\n${target.log()}`).toEqual({ code: 0, signal: null, killed: false });
        }
        xserver?.kill('SIGTERM');
        expect(pageErrors).toEqual([]);
    });

    const pick = async (label: string, text: string) => {
        const select = page.getByLabel(label, { exact: true });
        const value = await select.locator('option', { hasText: text }).first().getAttribute('value');
        await select.selectOption(value ?? '');
    };
    const slot = (n: number) => page.getByRole('listitem', { name: `Slot ${n}`, exact: true });

    it('opens the editor of a master slot, shows it open and closes it', async () => {
        await pick('Plug-in slots of', 'Master');
        await pick('Plug-in to load', 'QV Test Gain');
        // The first free slot of a new session: slot 1.
        await page.getByRole('button', { name: 'Load', exact: true }).click();
        await slot(1).locator('.plugin-slot-name', { hasText: 'QV Test Gain' }).waitFor(Wait);

        await page.getByRole('button', { name: 'Open the editor of slot 1' }).click();
        await page.locator('[aria-label="Close the editor of slot 1"][aria-pressed="true"]').waitFor(Wait);
        await slot(1).locator('.plugin-editor-state', { hasText: 'Editor open' }).waitFor(Wait);
        const opened = wire.of('pluginWindowState').filter((m) => m.trackId === 'master' && m.slot === 0);
        expect(opened.some((m) => m.open === true)).toBe(true);

        await page.getByRole('button', { name: 'Close the editor of slot 1' }).click();
        await page.locator('[aria-label="Open the editor of slot 1"][aria-pressed="false"]').waitFor(Wait);
        await Until(() => wire.of('pluginWindowState').filter((m) => m.trackId === 'master' && m.slot === 0).pop()?.open === false, 'the editor closed');
        expect(await slot(1).locator('.plugin-editor-state').count()).toBe(0);
    });
});
