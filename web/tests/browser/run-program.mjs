#!/usr/bin/env node
// Runs the browser tests against the real program instead of the mock. Node; test support.
//
//   node tests/browser/run-program.mjs [path/to/quillvar]      (or QUILLVAR_BIN=path/to/quillvar)
//
// Builds nothing: the program and web/dist must already be built (scripts/test.sh does both). The
// tests start the program with a private per-user folder, read its address, drive the page in
// headless Chromium and stop the program again, which must end cleanly (tests/browser/target.ts).
// Audio goes to the JACK server when one runs (scripts/jack-dummy.sh start). QUILLVAR_WEB_ARTIFACTS
// names the folder that receives the screenshot of the grid.

import { spawnSync } from 'node:child_process';
import { accessSync, constants, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

function Fail(text) {
    process.stderr.write(`run-program: ${text}\n`);
    process.exit(2);
}

const given = process.argv[2] ?? process.env.QUILLVAR_BIN;
if (!given) Fail('name the program: QUILLVAR_BIN=path/to/quillvar, or pass its path');
const bin = path.resolve(given);
try {
    accessSync(bin, constants.X_OK);
} catch {
    Fail(`${bin} is not an executable program (build the "quillvar" target first)`);
}
if (!existsSync(path.join(webDir, 'dist', 'index.html'))) Fail('web/dist is not built (run scripts/web.sh or npm run build)');

const vitest = path.join(webDir, 'node_modules', 'vitest', 'vitest.mjs');
const run = spawnSync(process.execPath, [vitest, 'run', '--config', 'vitest.browser.config.ts', '--reporter=verbose'], {
    cwd: webDir,
    env: { ...process.env, QUILLVAR_BIN: bin },
    stdio: 'inherit',
});
if (run.error) Fail(`vitest could not be started: ${run.error.message}`);
process.exit(run.status ?? 1);
