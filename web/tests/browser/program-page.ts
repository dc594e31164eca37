// One Chromium page on the program for a whole describe block: starts the program (or the mock, per
// target.ts), opens the page in a private profile at 1280 x 800, waits for the session, and at the end
// closes the browser and checks that the program stopped cleanly and the page threw nothing. Tests
// read `page`, `wire`, `target` and `scratch` from the returned object once the block's beforeAll has
// run. Options change how the program is started, the browser window, and what is made before the
// start and removed at the end. Node; test support.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, expect } from 'vitest';
import { chromiumPath, ChromiumFlags, DropFile, ToneWav } from './harness';
import { StartTarget, type Target } from './target';
import { Until, Wait, Wire, type Frame } from './wire';

export interface ProgramPage {
    target: Target;
    context: BrowserContext;
    page: Page;
    wire: Wire;
    pageErrors: string[];
    /** The scratch folders asked for, in the order of their prefixes; made before the start. */
    scratch: string[];
}

type LaunchOptions = NonNullable<Parameters<typeof chromium.launchPersistentContext>[1]>;

export interface ProgramPageOptions {
    /** Starts the target, after `setUp` and once the scratch folders exist; StartTarget() unless given. */
    start?: (s: ProgramPage) => Promise<Target>;
    /** Prefixes of folders made in the temporary folder before the start and removed at the end. */
    scratch?: string[];
    /** Runs before the start, once the scratch folders exist: files or a display the start needs. */
    setUp?: (s: ProgramPage) => Promise<void> | void;
    /** Runs last, whatever failed before it: stops what `setUp` started. */
    tearDown?: () => Promise<void> | void;
    /** Launch options over the usual headless 1280 x 800 window; read after the start. */
    browser?: (s: ProgramPage) => LaunchOptions;
    /** Error lines on the page's console count as page errors too. */
    consoleErrors?: boolean;
}

export function UseProgramPage(options: ProgramPageOptions = {}): ProgramPage {
    const s = { wire: new Wire(), pageErrors: [] as string[], scratch: [] as string[] } as ProgramPage;
    let profileDir = '';

    beforeAll(async () => {
        for (const prefix of options.scratch ?? []) s.scratch.push(mkdtempSync(path.join(tmpdir(), prefix)));
        await options.setUp?.(s);
        s.target = await (options.start ? options.start(s) : StartTarget());
        profileDir = mkdtempSync(path.join(tmpdir(), 'quillvar-chromium-'));
        s.context = await chromium.launchPersistentContext(profileDir, {
            executablePath: chromiumPath,
            headless: true,
            args: ChromiumFlags,
            viewport: { width: 1280, height: 800 },
            ...options.browser?.(s),
        });
        s.page = s.context.pages()[0] ?? (await s.context.newPage());
        s.page.on('pageerror', (err) => s.pageErrors.push(String(err)));
        if (options.consoleErrors) {
            s.page.on('console', (msg) => {
                if (msg.type() === 'error') s.pageErrors.push(msg.text());
            });
        }
        await s.wire.install(s.page);
        await s.page.goto(s.target.address);
        await Until(() => s.wire.of('sessionInit').length > 0, 'the session');
    });

    afterAll(async () => {
        try {
            await s.context?.close();
            if (profileDir) rmSync(profileDir, { recursive: true, force: true });
            for (const folder of s.scratch) rmSync(folder, { recursive: true, force: true });
            if (!s.target) return;
            const end = await s.target.stop();
            expect(end, `the ${s.target.kind} did not stop cleanly\n${s.target.log()}`).toEqual({ code: 0, signal: null, killed: false });
            expect(s.pageErrors).toEqual([]);
        } finally {
            await options.tearDown?.();
        }
    });

    return s;
}

export interface DroppedTone {
    position: number; // of the track in the session's list
    ref: string; // the track's page id
    cell: string; // selector of the cell the tone went into
    records: () => Frame[]; // the program's layer records of that cell so far
}

// Drops the test tone on the first audio track's first cell and waits until the program shows the cell
// stopped and publishes its layer.
export async function DropToneOnAnAudioTrack(s: ProgramPage): Promise<DroppedTone> {
    const tracks = s.wire.lastSession().tracks as { id: string; contentType: number }[];
    const position = tracks.findIndex((t) => t.contentType === 0);
    expect(position, 'an audio track in the startup session').toBeGreaterThanOrEqual(0);
    const ref = tracks[position].id;
    const cell = `.cell[data-track="${ref}"][data-scene="sc1"]`;
    expect(await DropFile(s.page, cell, 'tone.wav', ToneWav())).toBe(true);
    await s.page.locator(`${cell}[data-state="stopped"]`).waitFor(Wait);
    const records = () => s.wire.of('sceneLayersChanged').filter((f) => f.trackId === ref && f.sceneId === 'sc1' && Array.isArray(f.layers) && f.layers.length > 0);
    await Until(() => records().length > 0, 'the layers');
    return { position, ref, cell, records };
}
