// Build of the page into dist/, which the program serves from "/". The views are SolidJS
// components (TSX), compiled by the Solid plug-in into direct DOM updates.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build, defineConfig, type Plugin, type Rollup } from 'vite';
import solid from 'vite-plugin-solid';

const here = path.dirname(fileURLToPath(import.meta.url));

/**
 * The views are a classic script of their own, named in the document after the entry (src/main.ts),
 * which stays a small script that opens the connection at once. A classic script, because the
 * browser reuses the compiled code of a script it has run before in every tab that loads it again,
 * but the code of a module only in the tab that compiled it: a page opened in a new tab (or window)
 * compiled its views anew each time and drew its grid twice as late as a reloaded one. Deferred, the
 * script runs after the entry, in the document's order, and the browser fetches both at once.
 */
function ViewsScript(): Plugin {
    let outputs: (Rollup.OutputChunk | Rollup.OutputAsset)[] = [];
    return {
        name: 'quillvar-views-script',
        apply: 'build',
        async buildStart() {
            const built = await build({
                configFile: false,
                root: here,
                base: './',
                publicDir: false,
                logLevel: 'warn',
                plugins: [solid()],
                build: {
                    write: false,
                    target: 'es2022',
                    sourcemap: false,
                    modulePreload: false,
                    cssCodeSplit: false,
                    reportCompressedSize: false,
                    rollupOptions: {
                        input: path.join(here, 'src/views-script.ts'),
                        output: { format: 'iife', codeSplitting: false, entryFileNames: 'assets/page-[hash].js', assetFileNames: 'assets/page-[hash][extname]' },
                    },
                },
            });
            outputs = (Array.isArray(built) ? built : [built]).flatMap((o) => ('output' in o ? o.output : []));
            if (!outputs.some((o) => o.type === 'chunk' && o.isEntry)) throw new Error('the views script was not built');
        },
        generateBundle() {
            for (const o of outputs) this.emitFile({ type: 'asset', fileName: o.fileName, source: o.type === 'chunk' ? o.code : o.source });
        },
        transformIndexHtml: {
            order: 'post',
            handler() {
                return outputs.map((o) =>
                    o.type === 'chunk'
                        ? { tag: 'script', attrs: { defer: true, src: `./${o.fileName}` }, injectTo: 'head' as const }
                        : { tag: 'link', attrs: { rel: 'stylesheet', href: `./${o.fileName}` }, injectTo: 'head' as const },
                );
            },
        },
    };
}

/**
 * The entry as a classic script too, deferred, so that it runs before the views in the document's
 * order: a module is compiled afresh in every new tab, a classic script from the browser's stored
 * code. It imports nothing (the views reach it through the global the views' script calls), so its
 * module is wrapped in a function of its own and keeps its strict mode.
 */
function ClassicEntry(): Plugin {
    let wrapped = 0;
    return {
        name: 'quillvar-classic-entry',
        apply: 'build',
        // After minification, which would drop the directive as a module's own.
        generateBundle(_options, bundle) {
            for (const chunk of Object.values(bundle)) {
                if (chunk.type !== 'chunk' || !chunk.isEntry) continue;
                if (chunk.imports.length > 0 || chunk.dynamicImports.length > 0 || chunk.exports.length > 0) {
                    this.error(`the entry ${chunk.fileName} must import and export nothing to run as a classic script`);
                }
                chunk.code = `(function () {\n'use strict';\n${chunk.code}\n})();\n`;
                wrapped++;
            }
        },
        transformIndexHtml: {
            order: 'post',
            handler(html, ctx) {
                const entry = ctx.chunk?.fileName;
                const tag = `<script type="module" crossorigin src="./${entry}"></script>`;
                if (wrapped !== 1 || !entry || !html.includes(tag)) throw new Error(`the document does not name the wrapped entry ${entry} as its one module`);
                return html.replace(tag, `<script defer src="./${entry}"></script>`);
            },
        },
    };
}

export default defineConfig({
    base: './',
    plugins: [solid(), ClassicEntry(), ViewsScript()],
    build: {
        outDir: 'dist',
        emptyOutDir: true,
        target: 'es2022',
        sourcemap: false,
        // The entry is one small module; the preload polyfill would only add bytes.
        modulePreload: { polyfill: false },
        reportCompressedSize: true,
    },
});
