// What the browser tests share: where Chromium is, how it is started, where results go, an audio
// file to drop on a cell, and an X display for windows. Node; test support.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';

export const chromiumPath = process.env.QUILLVAR_CHROMIUM ?? '/usr/bin/chromium';
export const haveChromium = existsSync(chromiumPath);

export const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
/** Where the screenshots and figures go: the test script names a build artefact folder. */
export const resultsDir = process.env.QUILLVAR_WEB_ARTIFACTS ? path.resolve(process.env.QUILLVAR_WEB_ARTIFACTS) : path.join(webDir, 'test-results');

export const ChromiumFlags = [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];

/** Two seconds of a tone as 16-bit mono WAV: a clip the program can import. */
export function ToneWav(hz = 220): Buffer {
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
    for (let i = 0; i < frames; i++) wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * hz * i) / rate)), 44 + i * 2);
    return wav;
}

/** Drops a file on a cell the way a file dragged in from the desktop arrives; true when the cell
 *  accepted the drag. */
export async function DropFile(page: Page, cellSelector: string, name: string, bytes: Buffer): Promise<boolean> {
    return page.locator(`${cellSelector} .cell-label`).evaluate(
        (label, file) => {
            const data = new DataTransfer();
            const raw = Uint8Array.from(atob(file.base64), (c) => c.charCodeAt(0));
            data.items.add(new File([raw], file.name, { type: 'audio/wav' }));
            const send = (type: string) => {
                const ev = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data });
                label.dispatchEvent(ev);
                return ev.defaultPrevented;
            };
            send('dragenter');
            const accepted = send('dragover');
            send('drop');
            return accepted;
        },
        { name, base64: bytes.toString('base64') },
    );
}

// Drags page data of the given type (a cell or layer being moved) onto a cell's label: true when the
// cell accepted it on dragover.
export async function DragOntoCell(page: Page, cellSelector: string, type: string, payload: string): Promise<boolean> {
    return page.locator(`${cellSelector} .cell-label`).evaluate(
        (label, drag) => {
            const data = new DataTransfer();
            data.setData(drag.type, drag.payload);
            const send = (kind: string) => {
                const ev = new DragEvent(kind, { bubbles: true, cancelable: true, dataTransfer: data });
                label.dispatchEvent(ev);
                return ev.defaultPrevented;
            };
            const over = send('dragover');
            send('drop');
            return over;
        },
        { type, payload },
    );
}


export interface Display {
    /** The DISPLAY value, such as ":1". */
    name: string;
    /** Stops the private X server, if one was started. */
    stop(): void;
}

/** A display for windows: the one set, else a private Xvfb with a screen of the given size. */
export async function StartDisplay(screen: string): Promise<Display> {
    if (process.env.DISPLAY) return { name: process.env.DISPLAY, stop: () => {} };
    // Xvfb picks a free display number and writes it on descriptor 3 once it takes connections.
    const server = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', screen], {
        stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    const stop = () => {
        if (server.exitCode === null && server.signalCode === null) server.kill('SIGTERM');
    };
    try {
        const number = await new Promise<string>((resolve, reject) => {
            let text = '';
            const timer = setTimeout(() => reject(new Error('Xvfb did not report its display')), 10000);
            server.once('error', (err) => {
                clearTimeout(timer);
                reject(new Error(`Xvfb could not be started: ${err.message}`));
            });
            server.stdio[3]!.on('data', (chunk: Buffer) => {
                text += chunk.toString();
                if (text.includes('\n')) {
                    clearTimeout(timer);
                    resolve(text.trim());
                }
            });
        });
        return { name: `:${number}`, stop };
    } catch (err) {
        stop();
        throw err;
    }
}
