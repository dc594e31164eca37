// Build of the page into dist/, which the program serves from "/". The views are SolidJS
// components (TSX), compiled by the Solid plug-in into direct DOM updates.
import { defineConfig, type Plugin } from 'vite';
import solid from 'vite-plugin-solid';

/**
 * The entry loads the views (src/page.tsx) itself once it has opened the connection; named in the
 * document, their script and stylesheet are fetched while the entry is, instead of after it ran. The
 * stylesheet is the document's own: the entry's loader then finds it in place and starts the views
 * without waiting for a stylesheet it would add and load itself.
 */
function PreloadPage(): Plugin {
    return {
        name: 'quillvar-preload-page',
        apply: 'build',
        transformIndexHtml(html, ctx) {
            const chunk = Object.values(ctx.bundle ?? {}).find((c) => c.type === 'chunk' && c.facadeModuleId?.endsWith('/src/page.tsx'));
            if (!chunk || chunk.type !== 'chunk') return html;
            const css = [...(chunk.viteMetadata?.importedCss ?? [])];
            return [
                { tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `./${chunk.fileName}` }, injectTo: 'head' },
                ...css.map((file) => ({ tag: 'link', attrs: { rel: 'stylesheet', crossorigin: true, href: `./${file}` }, injectTo: 'head' as const })),
            ];
        },
    };
}

export default defineConfig({
    base: './',
    plugins: [solid(), PreloadPage()],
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
