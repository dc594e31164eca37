// Starts the program the browser tests talk to, finds its address and stops it again. Node; test
// support.
//
// By default that is the mock in tests/mock-server; with QUILLVAR_BIN set it is the real program,
// which is only started here, never built. Both print "Quillvar UI: <address>" on standard output
// when they are ready. The real program gets a private per-user folder for the run (LOCALAPPDATA)
// with preferences that ask for a small startup session and choose the JACK host API, so that it
// plays on the JACK server the test script started; without a JACK server it falls back to its
// silent built-in output.

import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

/** Generous: a sanitizer build starts and stops several times slower than a release build. */
const ReadyTimeoutMs = 60000;
const StopTimeoutMs = 20000;

export interface Ending {
    code: number | null;
    signal: NodeJS.Signals | null;
    /** Whether the target had to be killed because it did not stop when asked. */
    killed: boolean;
}

export interface Target {
    kind: 'mock' | 'program';
    /** The address with its launch token, as printed. */
    address: string;
    /** For the program: the JACK server's ports before it started, or null when no server answered. */
    jackPortsBefore: string[] | null;
    /** Output of the target so far (and, for the program, the end of its log), for failure messages. */
    log(): string;
    /** Asks the target to stop (SIGTERM), waits for it (20 s unless told otherwise) and tells how it ended. */
    stop(timeoutMs?: number): Promise<Ending>;
}

/** The startup session the program is asked for: three audio tracks and a MIDI track. */
const StartupTrackTypes = [0, 0, 0, 1];
export const ProgramStartupTracks = StartupTrackTypes.length;

/** The size of the startup session; the default is the small one above, in four scenes. */
export interface SessionSize {
    tracks: number;
    scenes: number;
}

/**
 * What the program reads at start-up: the startup session, audio on JACK at the dummy server's
 * rate, a log in the private folder. A larger session repeats the track types of the small one.
 */
/** What a test adds for the program: preferences beside the usual ones, and environment variables. */
export interface ProgramExtras {
    preferences?: Record<string, unknown>;
    env?: Record<string, string>;
    /** The program finds the in-tree VST 3 test bundles in its plug-in folder. */
    withTestPlugins?: boolean;
}

function ProgramPreferences(size?: SessionSize): object {
    const tracks = size?.tracks ?? StartupTrackTypes.length;
    return {
        initSongMode: 2,
        totalTracks: tracks,
        totalScenes: size?.scenes ?? 4,
        customTrackTypes: Array.from({ length: tracks }, (_, i) => StartupTrackTypes[i % StartupTrackTypes.length]),
        diagnosticLoggingEnabled: true,
        diagnosticLogLevel: 1,
        audioMidi: { HostApiName: 'JACK Audio Connection Kit', AudioSampleRate: 44100, AudioBufferSize: 256 },
    };
}

/** Where the build keeps the in-tree VST 3 test bundles: "vst3" beside "src" in the build folder. */
export function TestBundleDir(bin: string): string {
    return path.resolve(path.dirname(bin), '..', '..', 'vst3');
}

function StartProgram(bin: string, dataDir: string, size?: SessionSize, extras?: ProgramExtras): ChildProcess {
    const perUser = path.join(dataDir, 'Quillvar');
    mkdirSync(perUser, { recursive: true, mode: 0o700 });
    writeFileSync(path.join(perUser, 'SettingsPreferences.xml'), JSON.stringify({ ...ProgramPreferences(size), ...extras?.preferences }, null, 2));
    // A private home whose plug-in folder holds the test bundles, so that they are installed plug-ins.
    const home: Record<string, string> = {};
    if (extras?.withTestPlugins) {
        home.HOME = path.join(dataDir, 'home');
        mkdirSync(home.HOME, { recursive: true });
        symlinkSync(TestBundleDir(bin), path.join(home.HOME, '.vst3'));
    }
    return spawn(bin, [], {
        // A development build also finds the page from the folder it starts in: the source tree,
        // so that a build folder outside the tree serves this tree's web/dist.
        cwd: path.dirname(webDir),
        env: {
            ...process.env,
            LOCALAPPDATA: dataDir,
            QUILLVAR_NO_BROWSER: '1',
            // No real file manager starts: what the program would open is written here instead.
            QUILLVAR_TEST_OPEN_LOG: path.join(dataDir, 'opened.txt'),
            // The program is a JACK client: it must use the server that runs, never start one.
            JACK_NO_START_SERVER: '1',
            JACK_NO_AUDIO_RESERVATION: '1',
            ...home,
            ...extras?.env,
        },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
}

/** The ports of the running JACK server, or null when none answers. Never starts a server. */
export function JackPorts(): string[] | null {
    const run = spawnSync('jack_lsp', [], {
        env: { ...process.env, JACK_NO_START_SERVER: '1' },
        encoding: 'utf8',
        timeout: 10000,
    });
    if (run.error || run.status !== 0 || /server not running|cannot connect/i.test(`${run.stdout}${run.stderr}`)) return null;
    return run.stdout.split('\n').filter((line) => line.trim() !== '');
}

function LogTail(file: string, lines = 40): string {
    if (!existsSync(file)) return '';
    const text = readFileSync(file, 'utf8').trimEnd().split('\n');
    return `\n--- end of ${path.basename(file)} ---\n${text.slice(-lines).join('\n')}`;
}

/** Starts the mock, or the program named by QUILLVAR_BIN, with a startup session of the given size.
 *  `mockStartupMs` has the mock take that long to start from the first page's connection,
 *  reporting its progress meanwhile. */
/** `extras` adds preferences and environment for the program, or the in-tree test plug-ins. */
export async function StartTarget(size?: SessionSize, mockStartupMs = 0, extras?: ProgramExtras): Promise<Target> {
    const bin = process.env.QUILLVAR_BIN;
    const jackPortsBefore = bin ? JackPorts() : null;
    const dataDir = mkdtempSync(path.join(tmpdir(), 'quillvar-browser-'));
    const mockArgs = size ? ['--tracks', String(size.tracks), '--scenes', String(size.scenes)] : [];
    if (mockStartupMs > 0) mockArgs.push('--startup-ms', String(mockStartupMs));
    const child: ChildProcess = bin
        ? StartProgram(bin, dataDir, size, extras)
        : spawn(process.execPath, [path.join(webDir, 'tests', 'mock-server', 'server.mjs'), '--dist', path.join(webDir, 'dist'), ...mockArgs], {
              stdio: ['ignore', 'pipe', 'pipe'],
          });
    let output = '';
    let logSaved = '';
    const perUser = path.join(dataDir, 'Quillvar');
    // The end of the program's log and any crash report, kept before the folder goes.
    const programFiles = () => {
        const reports = path.join(perUser, 'CrashReports');
        const crashes = existsSync(reports) ? readdirSync(reports).map((name) => LogTail(path.join(reports, name), 80)) : [];
        return LogTail(path.join(perUser, 'quillvar_log.txt')) + crashes.join('');
    };
    const log = () => output + (logSaved || programFiles());
    child.stderr!.on('data', (chunk) => (output += chunk.toString()));
    const exited = new Promise<Ending>((resolve) =>
        child.once('exit', (code, signal) => resolve({ code, signal, killed: false })),
    );

    const cleanUp = () => {
        logSaved = programFiles();
        rmSync(dataDir, { recursive: true, force: true });
    };

    let address: string;
    try {
        address = await new Promise<string>((resolve, reject) => {
            let buffered = '';
            const timer = setTimeout(() => reject(new Error(`no "Quillvar UI:" line in ${ReadyTimeoutMs / 1000} s\n${log()}`)), ReadyTimeoutMs);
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
            child.once('error', (err) => {
                clearTimeout(timer);
                reject(new Error(`${bin ?? 'the mock'} could not be started: ${err.message}`));
            });
            void exited.then((end) => {
                clearTimeout(timer);
                reject(new Error(`target exited (code ${end.code}, signal ${end.signal}) before it was ready\n${log()}`));
            });
        });
    } catch (err) {
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
        cleanUp();
        throw err;
    }

    let stopped: Promise<Ending> | null = null;
    return {
        kind: bin ? 'program' : 'mock',
        address,
        jackPortsBefore,
        log,
        stop: (timeoutMs = StopTimeoutMs) => {
            stopped ??= (async () => {
                if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
                let killed = false;
                const timer = setTimeout(() => {
                    killed = true;
                    child.kill('SIGKILL');
                }, timeoutMs);
                const end = await exited;
                clearTimeout(timer);
                cleanUp();
                return { ...end, killed };
            })();
            return stopped;
        },
    };
}
