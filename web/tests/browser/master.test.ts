// The master strip in a browser against the real program (tests/browser/run-program.mjs): levels,
// tone, limiter, returns and outputs set from the page are shown as the program's "masterState",
// "pflState" and replies report them, and a session recording started, paused, resumed and stopped
// from the page shows its elapsed time and leaves its WAV file, whose folder the page then has the
// desktop show (recorded by the program instead of started). The mock has no master bus: skipped
// there. Skipped, with a message, when Chromium is not installed.

import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium } from './harness';
import { UseProgramPage } from './program-page';
import { StartTarget } from './target';
import { Until, Wait, type Frame } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);

describe.skipIf(!haveChromium || !forProgram)('the master strip against the program', () => {
    let openLog = '';
    const session = UseProgramPage({
        scratch: ['quillvar-master-'],
        start: ({ scratch }) => {
            openLog = path.join(scratch[0], 'opened.txt');
            return StartTarget(undefined, 0, { env: { QUILLVAR_TEST_OPEN_LOG: openLog } });
        },
    });
    const wire = session.wire;
    // Set once the block's beforeAll has run.
    let page: Page;

    beforeAll(async () => {
        page = session.page;
        await page.getByRole('tab', { name: 'Master' }).click();
        await page.locator('#view-master').waitFor(Wait);
    });

    const slide = (label: string, value: number) =>
        page.getByLabel(label, { exact: true }).evaluate((el, v) => {
            const input = el as HTMLInputElement;
            input.value = String(v);
            input.dispatchEvent(new Event('change', { bubbles: true }));
        }, value);
    const last = (type: string): Frame => wire.of(type).pop() ?? { type };
    const near = (a: unknown, b: number) => typeof a === 'number' && Math.abs(a - b) < 1e-3;
    const replyOf = (type: string, param: string) => {
        const request = wire.sent.filter((f) => f.type === type && f.param === param).pop();
        return request ? wire.replyTo(request) : undefined;
    };

    it('sets the master and PFL buses and shows what the program reports', async () => {
        await slide('Master volume', 0.5);
        await Until(() => near(last('masterState').volume, 0.5), 'the master volume in "masterState"');
        await page.locator('[aria-label="Master volume"][aria-valuetext="-6.0 dB"]').waitFor(Wait);

        await page.getByRole('button', { name: 'Low band', exact: true }).click();
        await Until(() => last('masterState').masterLoCutEnabled === true, 'the low band switched on');
        await page.locator('[aria-label="Low band"][aria-pressed="true"]').waitFor(Wait);
        // Beyond the master's range: the program keeps the split at 1000 Hz and says so.
        await slide('Low split frequency', 1000);
        await Until(() => last('masterState').masterLoCutFreq === 1000, 'the low split');

        await slide('Limiter threshold', 0.5);
        await Until(() => replyOf('master:setParam', 'softLimiterThreshold')?.ok === true, 'the limiter reply');
        expect(replyOf('master:setParam', 'softLimiterThreshold')?.value as number).toBeCloseTo(0.5, 5);
        await page.locator('[aria-label="Limiter threshold"][aria-valuetext="-6.0 dB"]').waitFor(Wait);
        await page.getByRole('button', { name: 'Soft limiter', exact: true }).click();
        await Until(() => replyOf('master:setParam', 'softLimiterOn')?.value === false, 'the limiter switched off');
        await page.locator('[aria-label="Soft limiter"][aria-pressed="false"]').waitFor(Wait);

        await slide('Return 2 level', 0.25);
        await Until(() => replyOf('master:setParam', 'return_FX2')?.ok === true, 'the return reply');
        await page.locator('[aria-label="Return 2 level"][aria-valuetext="-12.0 dB"]').waitFor(Wait);

        await slide('PFL volume', 0.25);
        await Until(() => near(last('pflState').volume, 0.25), 'the PFL volume in "pflState"');
        await page.getByLabel('PFL outputs', { exact: true }).selectOption({ label: 'Out 1/2' });
        await Until(() => JSON.stringify(last('pflState').outChannels) === '[0,1]', 'the PFL outputs in "pflState"');
        // The test's JACK device has two outputs: a pair it lacks is refused, and the master stays where it plays.
        await page.getByLabel('Master outputs', { exact: true }).selectOption({ label: 'Out 3/4' });
        const outputs = () => wire.sent.filter((f) => f.type === 'master:setOutputChannels').pop();
        await Until(() => { const r = outputs(); return r !== undefined && wire.replyTo(r)?.ok === false; }, 'the refusal of outputs the device lacks');
        expect(wire.replyTo(outputs()!)?.error).toBe('invalidChannels');
        expect(JSON.stringify(last('masterState').outChannels)).toBe('[0,1]');
    });

    it('records the session with pause and resume, shows the elapsed time and then the folder', async () => {
        const folderButton = page.getByRole('button', { name: 'Show the session recordings folder', exact: true });
        // Before the first recording of the run the program has no folder to show.
        expect(await folderButton.isDisabled()).toBe(true);
        await page.getByRole('button', { name: 'Rec: record the session', exact: true }).click();
        await Until(() => wire.of('sessionRecordInfo').length > 0, 'the recording\'s file');
        const file = String(last('sessionRecordInfo').recordingPath);
        await page.locator('.record-session[aria-pressed="true"]').waitFor(Wait);
        await page.locator('.record-status', { hasText: 'Recording' }).waitFor(Wait);
        await Until(() => (last('sessionRecordState').elapsedSeconds as number) >= 1, 'a second of recording');
        await page.locator('.record-elapsed', { hasText: /0:0[1-9]/ }).waitFor(Wait);

        await page.getByRole('button', { name: 'Pause the session recording', exact: true }).click();
        await page.locator('.record-status', { hasText: 'Paused' }).waitFor(Wait);
        await Until(() => last('masterState').isPaused === true, 'the master paused');
        await page.getByRole('button', { name: 'Resume the session recording', exact: true }).click();
        await page.locator('.record-status', { hasText: /^Recording$/ }).waitFor(Wait);

        await page.getByRole('button', { name: 'Stop recording the session', exact: true }).click();
        await page.locator('.record-status', { hasText: 'Not recording' }).waitFor(Wait);
        await Until(() => last('masterState').isRecording === false, 'the master stopped');
        expect(existsSync(file), file).toBe(true);
        expect(statSync(file).size).toBeGreaterThan(44);
        await page.locator('.record-file', { hasText: path.basename(file) }).waitFor(Wait);

        await folderButton.click();
        const request = () => wire.sent.find((f) => f.type === 'sessionRecord:openFolder');
        await Until(() => request() !== undefined && wire.received.some((f) => f.type === 'commandAck' && f._hostBridgeRequestId === request()!._hostBridgeRequestId), 'the receipt');
        // The file is shown in its folder: the desktop opener gets the recording's folder.
        await Until(() => existsSync(openLog) && readFileSync(openLog, 'utf8').includes(path.dirname(file)), 'the folder opened');
        expect(readFileSync(openLog, 'utf8').trim().split('\n')).toEqual([`xdg-open\t${path.dirname(file)}`]);
        expect(await page.locator('.notice[data-kind="refusal"]', { hasText: 'Recordings folder' }).count()).toBe(0);
    });
});
