// Unit tests: modules of the page in a simulated DOM, no browser, no server.
import { defineConfig } from 'vitest/config';

export default defineConfig({
    test: {
        include: ['tests/unit/**/*.test.ts'],
        environment: 'happy-dom',
    },
});
