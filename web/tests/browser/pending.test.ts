// What waits for the bar, as a performer sees it, against the real program (QUILLVAR_BIN): on a
// playing session with bar quantise, a scene launch (in its head and in each cell it starts), an
// overdub, a new take, a stop, the cell a take in another scene of its track stops, and the take's
// end each show that they wait and for what, with the beats left to the bar line, and then what the
// program reports once it starts; a new take counts its bars; the scene that plays is the one marked.
// The page is as narrow as the program supports and has eight tracks, so the columns are as narrow
// as they get, and no status line may be cut or covered. Every state the grid shows is recorded in
// the page as it changes, so a state that lasts a beat is seen however the test is scheduled.
// Skipped against the mock and without Chromium.

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium, ToneWav } from './harness';
import { UseProgramPage } from './program-page';
import { Until, Wait } from './wire';

/** A track with a one-bar tone in each cell named by a clip id, bar quantise unless another mode is given. */
function Track(id: number, name: string, clips: (number | null)[], quantizeMode = 1) {
    return {
        Id: id,
        Name: name,
        ContentType: 0,
        QuantizeMode: quantizeMode,
        AudioOutputChannels: 'master',
        Scenes: clips.map((clip, scene) => ({ Id: scene, Layers: clip === null ? [] : [{ Id: 0, ClipId: clip, OriginalBars: 1 }] })),
    };
}

// Two seconds of tone at 120 beats a minute: one bar of four beats.
const Project = {
    AudioClips: [1, 2, 3, 4, 5, 6].map((id) => ({ Filename: `tone${id}.wav`, Id: id, KeepInPool: false, Name: `Tone ${id}` })),
    AudioTracks: [
        Track(0, 'Keys', [1, 2]),
        Track(1, 'Loop', [3, 4]),
        Track(2, 'Voice', [null, null]),
        Track(3, 'Drums', [5, 6]),
        // Multi-bar quantise: a take runs until it is ended, then closes at the bar line.
        Track(4, 'Bass', [1, null], 2),
        ...[5, 6, 7].map((id) => Track(id, `Spare ${id}`, [null, null])),
    ],
    Master: { Volume: 1.0, ReturnLevels: [1.0, 1.0, 1.0, 1.0] },
    MetroBPM: 120.0,
    SceneNames: ['Verse', 'Chorus'],
    SongName: 'pending',
    TotalScenes: 2,
    TotalTracks: 8,
};

type Seen = Record<string, string[]>;

/**
 * Records, in the page, each state the given cells and scene heads show, every time one changes:
 * "state|queued|status|overdub" of a cell, "current|queued|mark" of a scene head; "|cut" follows a
 * status line that does not fit its cell or lies under one of the cell's buttons.
 */
async function WatchGrid(page: Page, targets: Record<string, string>): Promise<void> {
    await page.evaluate((watched) => {
        const seen: Record<string, string[]> = {};
        const describe = (el: HTMLElement | null): string => {
            if (!el) return 'gone';
            if (el.classList.contains('scene-head')) return `${el.dataset.current}|${el.dataset.queued}|${el.querySelector('.scene-mark')?.textContent ?? ''}`;
            const status = el.querySelector<HTMLElement>('.cell-status');
            const box = status?.getBoundingClientRect();
            const covered = [...el.querySelectorAll<HTMLElement>('.cell-record, .cell-stop, .cell-load')].some((b) => {
                const r = b.getBoundingClientRect();
                return box !== undefined && box.width > 0 && r.left < box.right && box.left < r.right && r.top < box.bottom - 0.5 && box.top < r.bottom;
            });
            const cut = status !== null && (status.scrollWidth > status.clientWidth || covered);
            return `${el.dataset.state}|${el.dataset.queued}|${status?.textContent ?? ''}|${el.dataset.overdub}${cut ? '|cut' : ''}`;
        };
        const note = () => {
            for (const [key, selector] of Object.entries(watched)) {
                const now = describe(document.querySelector<HTMLElement>(selector));
                const list = (seen[key] ??= []);
                if (list[list.length - 1] !== now) list.push(now);
            }
        };
        note();
        new MutationObserver(note).observe(document.body, { subtree: true, attributes: true, characterData: true, childList: true });
        (window as unknown as { gridSeen: Record<string, string[]> }).gridSeen = seen;
    }, targets);
}

function SeenSoFar(page: Page): Promise<Seen> {
    return page.evaluate(() => (window as unknown as { gridSeen: Record<string, string[]> }).gridSeen);
}

/** The beats left that a waiting state counted down, in the order shown. */
function Countdown(states: string[], waiting: RegExp): number[] {
    return states.map((s) => waiting.exec(s)).filter((m) => m !== null).map((m) => Number(m![1]));
}

/** A countdown goes down one beat at a time and ends on the bar's last beat. */
function ExpectCountdown(counts: number[], what: string): void {
    expect(counts.length, `${what}: a countdown`).toBeGreaterThan(0);
    expect(counts[counts.length - 1], `${what}: ends at the bar line`).toBe(1);
    counts.slice(1).forEach((n, i) => expect(n, `${what}: ${counts.join(', ')}`).toBe(counts[i] - 1));
}

describe.skipIf(!haveChromium || !process.env.QUILLVAR_BIN)('what waits for the bar', () => {
    let projectFile: string;
    const session = UseProgramPage({
        scratch: ['quillvar-pending-'],
        browser: () => ({ viewport: { width: 1024, height: 768 } }),
        setUp: ({ scratch }) => {
            mkdirSync(path.join(scratch[0], 'audio'));
            for (const clip of Project.AudioClips) writeFileSync(path.join(scratch[0], 'audio', clip.Filename), ToneWav());
            projectFile = path.join(scratch[0], 'pending.qvp');
            writeFileSync(projectFile, JSON.stringify(Project, null, 4));
        },
    });
    let page: Page;
    let refs: Record<string, string>;
    const cell = (track: string, scene: string) => `.cell[data-track="${refs[track]}"][data-scene="${scene}"]`;
    const sceneHead = (scene: string) => `.grid-row[data-scene="${scene}"] .scene-head`;

    /** Waits for the first beat of a new bar on the page, so what is asked next has most of a bar to wait. */
    async function BarStart(): Promise<void> {
        const beat = page.getByTestId('beat');
        await page.waitForFunction(() => document.querySelector('[data-testid="beat"]')?.textContent !== '1', undefined, Wait);
        await expect.poll(() => beat.textContent(), Wait).toBe('1');
    }

    /** Presses the grid's buttons in one go, as fast as a performer's hands would be on a controller. */
    function Press(selectors: string[]): Promise<void> {
        return page.evaluate((list) => list.forEach((s) => document.querySelector<HTMLButtonElement>(s)!.click()), selectors);
    }

    beforeAll(async () => {
        page = session.page;
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
        const loading = page.evaluate((p) => (window as unknown as { quillvarPage: { loadProject(p: string): Promise<{ ok: boolean }> } }).quillvarPage.loadProject(p), projectFile);
        const ask = page.getByRole('dialog', { name: /Save the changes to .* before opening another project\?/ });
        const asked = ask.waitFor(Wait).then(
            () => true,
            () => false,
        );
        if (await Promise.race([loading.then(() => false), asked])) await ask.getByRole('button', { name: "Don't save" }).click();
        await loading;
        await Until(() => (session.wire.lastSession().tracks as { name: string }[]).some((t) => t.name === 'Drums'), 'the loaded session');
        refs = Object.fromEntries((session.wire.lastSession().tracks as { id: string; name: string }[]).map((t) => [t.name, t.id]));
        await page.locator(`${cell('Drums', 'sc2')}[data-state="stopped"]`).waitFor(Wait);

        // The session plays its first scene.
        await page.locator('.transport-play').click();
        await page.locator('.transport-play[aria-pressed="true"]').waitFor(Wait);
        const sinceLaunch = session.wire.received.length;
        await page.locator(`${sceneHead('sc1')} .scene-fireScene`).click();
        for (const track of ['Keys', 'Loop', 'Drums']) await page.locator(`${cell(track, 'sc1')}[data-state="playing"]`).waitFor(Wait);
        // A launch from a stopped transport may start the cells before the scene itself changes, and
        // the first scene reads as current with nothing waiting before the launch too: the launch is
        // over when the program's latest word on the scenes since the press says so.
        await Until(() => {
            const said = session.wire.received.slice(sinceLaunch).filter((f) => f.type === 'sceneChanged' || f.type === 'sceneStateChanged');
            const last = said[said.length - 1];
            return last !== undefined && last.currentSceneIndex === 0 && last.hasPendingSceneLaunch !== true;
        }, 'the first scene launched');
        // Whatever the press left waiting for a bar has been applied once two bars have begun.
        for (let bar = 0; bar < 2; bar++) {
            await page.waitForFunction(() => document.querySelector('[data-testid="beat"]')?.textContent !== '1', undefined, Wait);
            await page.waitForFunction(() => document.querySelector('[data-testid="beat"]')?.textContent === '1', undefined, Wait);
        }
        await page.locator(`${sceneHead('sc1')}[data-current="true"][data-queued="false"]`).waitFor(Wait);
    });

    it('shows a scene launch waiting with the beats to the bar, then marks the scene that plays and no other', async () => {
        await WatchGrid(page, { launched: sceneHead('sc2'), left: sceneHead('sc1'), keys: cell('Keys', 'sc2'), drums: cell('Drums', 'sc2') });

        await BarStart();
        await Press([`${sceneHead('sc2')} .scene-fireScene`]);
        for (const track of ['Keys', 'Loop', 'Drums']) await page.locator(`${cell(track, 'sc2')}[data-state="playing"]`).waitFor(Wait);
        await page.locator(`${sceneHead('sc2')}[data-current="true"][data-queued="false"]`).waitFor(Wait);
        const seen = await SeenSoFar(page);
        ExpectCountdown(Countdown(seen.launched, /^false\|true\|next (\d)$/), 'the scene launch');
        // Each cell the launch starts counts down with its scene.
        for (const key of ['keys', 'drums']) {
            ExpectCountdown(Countdown(seen[key], /^queued\|play\|queued (\d)\|false$/), `${key}: ${seen[key].join(' → ')}`);
            expect(seen[key][seen[key].length - 1]).toMatch(/^playing\|\|play( \d\/\d)?\|false$/);
        }
        expect(seen.launched[seen.launched.length - 1]).toBe('true|false|playing');
        // The scene that plays meanwhile says so and counts nothing; once left, it keeps no mark.
        expect(seen.left[0]).toBe('true|false|playing');
        expect(seen.left[seen.left.length - 1]).toBe('false|false|');
        expect(seen.left.filter((s) => s.includes('next'))).toEqual([]);
        expect(await page.locator('.scene-head[data-current="true"]').count()).toBe(1);
    });

    it('shows an overdub, a new take and a stop waiting for the bar with its beats, then what the program reports', async () => {
        for (const track of ['Loop', 'Voice']) {
            await page.locator(`.track-head[data-track="${refs[track]}"] .track-arm`).click();
            await page.locator(`.track-head[data-track="${refs[track]}"] .track-arm[aria-pressed="true"]`).waitFor(Wait);
        }
        await WatchGrid(page, { overdub: cell('Loop', 'sc2'), take: cell('Voice', 'sc2'), stop: cell('Drums', 'sc2') });
        await BarStart();
        await Press([`${cell('Loop', 'sc2')} .cell-record`, `${cell('Voice', 'sc2')} .cell-record`, `${cell('Drums', 'sc2')} .cell-stop`]);
        await page.locator(`${cell('Loop', 'sc2')}[data-state="recording"][data-overdub="true"]`).waitFor(Wait);
        await page.locator(`${cell('Voice', 'sc2')}[data-state="recording"]`).waitFor(Wait);
        await page.locator(`${cell('Drums', 'sc2')}[data-state="stopped"][data-queued=""]`).waitFor(Wait);
        const seen = await SeenSoFar(page);
        const cases = [
            { key: 'overdub', waiting: /^playing\|overdub\|dub next (\d)\|false$/ },
            { key: 'take', waiting: /^queued\|record\|rec next (\d)\|false$/ },
            { key: 'stop', waiting: /^playing\|stop\|stop next (\d)\|false$/ },
        ];
        for (const { key, waiting } of cases) ExpectCountdown(Countdown(seen[key], waiting), `${key}: ${seen[key].join(' → ')}`);
        // From the bar line on, the overdub reads as one, also before the program names its new layer.
        const started = seen.overdub.slice(seen.overdub.map((s) => s.includes('dub next')).lastIndexOf(true) + 1);
        expect(started.length).toBeGreaterThan(0);
        for (const s of started) expect(s).toMatch(/^recording\|\|overdub( \d\/\d)?\|true$/);
        expect(seen.take[seen.take.length - 1]).toMatch(/^recording\|\|rec( \d)?\|false$/);
        expect(seen.stop[seen.stop.length - 1]).toBe('stopped||stopped|false');

        await page.locator('.transport-stop').click();
        await page.locator('.transport-play[aria-pressed="false"]').waitFor(Wait);
        expect(session.pageErrors).toEqual([]);
    });

    it('shows the cell a take in another scene stops, the take counting its bars and its end waiting for the bar', async () => {
        await page.locator('.transport-play').click();
        await page.locator('.transport-play[aria-pressed="true"]').waitFor(Wait);
        await page.locator(`${cell('Bass', 'sc1')} .cell-fire`).click();
        await page.locator(`${cell('Bass', 'sc1')}[data-state="playing"]`).waitFor(Wait);
        await page.locator(`.track-head[data-track="${refs.Bass}"] .track-arm`).click();
        await page.locator(`.track-head[data-track="${refs.Bass}"] .track-arm[aria-pressed="true"]`).waitFor(Wait);
        await WatchGrid(page, { stopped: cell('Bass', 'sc1'), take: cell('Bass', 'sc2') });

        await BarStart();
        await Press([`${cell('Bass', 'sc2')} .cell-record`]);
        await page.locator(`${cell('Bass', 'sc2')}[data-state="recording"]`).waitFor(Wait);
        await page.locator(`${cell('Bass', 'sc2')} .cell-status`, { hasText: /^rec 2$/ }).waitFor(Wait);
        await BarStart();
        await Press([`${cell('Bass', 'sc2')} .cell-record`]);
        await page.locator(`${cell('Bass', 'sc2')}[data-state="playing"]`).waitFor(Wait);
        const seen = await SeenSoFar(page);
        ExpectCountdown(Countdown(seen.stopped, /^playing\|stop\|stop next (\d)\|false$/), `stopped: ${seen.stopped.join(' → ')}`);
        expect(seen.stopped[seen.stopped.length - 1]).toBe('stopped||stopped|false');
        ExpectCountdown(Countdown(seen.take, /^queued\|record\|rec next (\d)\|false$/), `take: ${seen.take.join(' → ')}`);
        // The take counts its bars, then its end waits for the bar line with the beats left.
        const bars = Countdown(seen.take, /^recording\|\|rec (\d)\|false$/);
        expect(bars.slice(0, 2), seen.take.join(' → ')).toEqual([1, 2]);
        ExpectCountdown(Countdown(seen.take, /^recording\|(?:record|play)\|rec end (\d)\|false$/), `take's end: ${seen.take.join(' → ')}`);

        await page.locator('.transport-stop').click();
        await page.locator('.transport-play[aria-pressed="false"]').waitFor(Wait);
        expect(session.pageErrors).toEqual([]);
    });
});
