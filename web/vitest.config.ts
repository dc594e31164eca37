// Unit tests: modules and components of the page in a simulated DOM, no browser, no server.
import solid from 'vite-plugin-solid';
import { defineConfig } from 'vitest/config';

export default defineConfig({
    plugins: [solid()],
    // The components run as in the browser: Solid's client build, not its server renderer.
    resolve: { conditions: ['browser', 'development'] },
    test: {
        include: ['tests/unit/**/*.test.ts', 'tests/unit/**/*.test.tsx'],
        environment: 'happy-dom',
    },
});
