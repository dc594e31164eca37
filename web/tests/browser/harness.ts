// What the browser tests share: where Chromium is, how it is started and where results go. Node;
// test support.

import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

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
