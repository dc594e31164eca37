// Starts the program the browser tests talk to and finds its address. Node; test support.
//
// By default that is the mock in tests/mock-server; with QUILLVAR_BIN set it is the real program.
// Both print "Quillvar UI: <address>" on standard output when they are ready.

import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export interface Target {
    kind: 'mock' | 'program';
    /** The address with its launch token, as printed. */
    address: string;
    /** Output of the target so far, for failure messages. */
    log(): string;
    stop(): Promise<void>;
}

export async function StartTarget(): Promise<Target> {
    const bin = process.env.QUILLVAR_BIN;
    const dataDir = mkdtempSync(path.join(tmpdir(), 'quillvar-browser-'));
    const child: ChildProcess = bin
        ? spawn(bin, [], {
              env: { ...process.env, LOCALAPPDATA: dataDir, QUILLVAR_NO_BROWSER: '1' },
              stdio: ['ignore', 'pipe', 'pipe'],
          })
        : spawn(process.execPath, [path.join(webDir, 'tests', 'mock-server', 'server.mjs'), '--dist', path.join(webDir, 'dist')], {
              stdio: ['ignore', 'pipe', 'pipe'],
          });
    let output = '';
    child.stderr!.on('data', (chunk) => (output += chunk.toString()));

    const address = await new Promise<string>((resolve, reject) => {
        let buffered = '';
        const timer = setTimeout(() => reject(new Error(`no "Quillvar UI:" line in 30 s\n${output}`)), 30000);
        child.stdout!.on('data', (chunk) => {
            const text = chunk.toString();
            output += text;
            buffered += text;
            const m = /Quillvar UI: (\S+)/.exec(buffered);
            if (m) {
                clearTimeout(timer);
                resolve(m[1]);
            }
        });
        child.on('exit', (code) => {
            clearTimeout(timer);
            reject(new Error(`target exited with ${code} before it was ready\n${output}`));
        });
    });

    return {
        kind: bin ? 'program' : 'mock',
        address,
        log: () => output,
        stop: async () => {
            if (child.exitCode === null) {
                const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));
                child.kill('SIGTERM');
                const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
                await exited;
                clearTimeout(timer);
            }
            rmSync(dataDir, { recursive: true, force: true });
        },
    };
}
