// Starts the program for the page benchmarks: on a fresh per-user folder whose preferences ask for a
// session of size.tracks x size.scenes on the running JACK server, without opening a browser of its
// own. Resolves `address` with the page's address once the program prints it; `stop` ends the program
// and removes the folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function StartProgram({ program, cwd, size, prefix }) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.mkdirSync(path.join(base, 'Quillvar'), { mode: 0o700 });
  fs.writeFileSync(
    path.join(base, 'Quillvar', 'SettingsPreferences.xml'),
    JSON.stringify({
      initSongMode: 2,
      totalTracks: size.tracks,
      totalScenes: size.scenes,
      customTrackTypes: Array.from({ length: size.tracks }, () => 0),
      audioMidi: { HostApiName: 'JACK Audio Connection Kit', AudioSampleRate: 44100, AudioBufferSize: 256 },
    }),
  );
  const child = spawn(program, [], {
    cwd,
    env: { ...process.env, LOCALAPPDATA: base, QUILLVAR_NO_BROWSER: '1', JACK_NO_START_SERVER: '1', JACK_NO_AUDIO_RESERVATION: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (c) => (err = (err + c).slice(-4000)));
  const address = new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no "Quillvar UI:" line in 180 s\n${err}`)), 180000);
    child.stdout.on('data', (c) => {
      out += c;
      const m = /Quillvar UI: (\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the program ended (${code}) before it served the page\n${err}`));
    });
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
      await ended;
      clearTimeout(timer);
    }
    fs.rmSync(base, { recursive: true, force: true });
  };
  return { address, stop };
}

// The headless Chromium every page benchmark measures in, on a profile folder of its own.
export function LaunchBrowser(chromium, executablePath, profile) {
  return chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1440, height: 900 },
  });
}
