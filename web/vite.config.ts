// Build of the page into dist/, which the program serves from "/". The views are SolidJS
// components (TSX), compiled by the Solid plug-in into direct DOM updates.
import { defineConfig } from 'vite';
import solid from 'vite-plugin-solid';

export default defineConfig({
    base: './',
    plugins: [solid()],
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
