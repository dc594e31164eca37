// Browser tests: the built page in headless Chromium against a program that speaks the page
// protocol (the mock in tests/mock-server, or the real one given by QUILLVAR_BIN).
import { defineConfig } from 'vitest/config';

export default defineConfig({
    test: {
        include: ['tests/browser/**/*.test.ts'],
        environment: 'node',
        fileParallelism: false,
        testTimeout: 60000,
        hookTimeout: 60000,
    },
});
