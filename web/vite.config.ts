// Build of the page into dist/, which the program serves from "/". The views are SolidJS
// components (TSX), compiled by the Solid plug-in into direct DOM updates.
import { defineConfig, type Plugin } from 'vite';
import solid from 'vite-plugin-solid';

/**
 * The page is one classic script, not a module. The browser keeps the compiled code of a script it
 * has run before and reuses it in every tab that loads the script again; it reuses the code of a
 * module only in the tab that compiled it, so a page opened in a new tab (or a new window) parsed and
 * compiled its modules from scratch each time and drew its grid twice as late as a reloaded one.
 * Deferred, the script still runs after the document is parsed, as the module did.
 */
function ClassicScript(): Plugin {
    const moduleScript = /<script type="module" crossorigin src="([^"]+)"><\/script>/;
    return {
        name: 'quillvar-classic-script',
        apply: 'build',
        transformIndexHtml: {
            order: 'post',
            handler(html) {
                // A page whose script tag the bundler wrote differently would load as a module that
                // cannot run (the bundle has no exports): the build stops instead.
                if (!moduleScript.test(html)) throw new Error('index.html: the page script tag was not found; the page would not load');
                return html.replace(moduleScript, '<script defer src="$1"></script>');
            },
        },
    };
}

export default defineConfig({
    base: './',
    plugins: [solid(), ClassicScript()],
    build: {
        outDir: 'dist',
        emptyOutDir: true,
        target: 'es2022',
        sourcemap: false,
        // One script and one stylesheet: there are no further modules to preload.
        modulePreload: false,
        cssCodeSplit: false,
        rollupOptions: { output: { format: 'iife', codeSplitting: false } },
        reportCompressedSize: true,
    },
});
