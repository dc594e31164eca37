// Build of the page into dist/, which the program serves from "/".
import { defineConfig } from 'vite';

export default defineConfig({
    base: './',
    build: {
        outDir: 'dist',
        emptyOutDir: true,
        target: 'es2022',
        sourcemap: false,
        // The page is one small module; the preload polyfill would only add bytes.
        modulePreload: { polyfill: false },
        reportCompressedSize: true,
    },
});
