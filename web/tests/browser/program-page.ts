// One Chromium page on the program for a whole describe block: starts the program (or the mock, per
// target.ts), opens the page in a private profile at 1280 x 800, waits for the session, and at the end
// closes the browser and checks that the program stopped cleanly and the page threw nothing. Tests
// read `page`, `wire` and `target` from the returned object once the block's beforeAll has run.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, expect } from 'vitest';
import { chromiumPath, ChromiumFlags } from './harness';
import { StartTarget, type Target } from './target';
import { Until, Wire } from './wire';

export interface ProgramPage {
    target: Target;
    context: BrowserContext;
    page: Page;
    wire: Wire;
    pageErrors: string[];
}

export function UseProgramPage(): ProgramPage {
    const s = { wire: new Wire(), pageErrors: [] as string[] } as ProgramPage;
    let profileDir = '';

    beforeAll(async () => {
        s.target = await StartTarget();
        profileDir = mkdtempSync(path.join(tmpdir(), 'quillvar-chromium-'));
        s.context = await chromium.launchPersistentContext(profileDir, { executablePath: chromiumPath, headless: true, args: ChromiumFlags, viewport: { width: 1280, height: 800 } });
        s.page = s.context.pages()[0] ?? (await s.context.newPage());
        s.page.on('pageerror', (err) => s.pageErrors.push(String(err)));
        await s.wire.install(s.page);
        await s.page.goto(s.target.address);
        await Until(() => s.wire.of('sessionInit').length > 0, 'the session');
    });

    afterAll(async () => {
        await s.context?.close();
        if (profileDir) rmSync(profileDir, { recursive: true, force: true });
        if (!s.target) return;
        const end = await s.target.stop();
        expect(end, `the program did not stop cleanly\n${s.target.log()}`).toEqual({ code: 0, signal: null, killed: false });
        expect(s.pageErrors).toEqual([]);
    });

    return s;
}
