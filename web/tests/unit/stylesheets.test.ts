// Every stylesheet of the page parses as written. A rule left open does not fail in the browser: the
// rules after it become nested inside it and silently stop applying to the page, so the views lose
// their look without an error anywhere. The page uses no nested rules, so any nesting is such a break.
// Each view has its own stylesheet beside its component, imported by it: a file nothing imports
// never reaches the page.
import { readdirSync, readFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import postcss from 'postcss';
import { describe, expect, it } from 'vitest';

const SRC = join(__dirname, '../../src');

function Stylesheets(dir: string): string[] {
    return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
        const p = join(dir, e.name);
        if (e.isDirectory()) return Stylesheets(p);
        return e.name.endsWith('.css') ? [p] : [];
    });
}

function Modules(dir: string): string[] {
    return readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isFile() && /\.tsx?$/.test(e.name) ? [join(dir, e.name)] : []));
}

function NestedRules(css: string, from: string): string[] {
    const nested: string[] = [];
    postcss.parse(css, { from }).walkRules((rule) => {
        if (rule.parent?.type === 'rule') nested.push(`${rule.selector} (line ${rule.source?.start?.line})`);
    });
    return nested;
}

describe('the stylesheets', () => {
    const files = Stylesheets(SRC);

    it('are found', () => {
        expect(files.length).toBeGreaterThan(0);
    });

    it.each(files.map((f) => [f.slice(SRC.length + 1), f]))('%s closes every rule it opens', (_name, file) => {
        expect(NestedRules(readFileSync(file, 'utf8'), file)).toEqual([]);
    });

    it.each(files.map((f) => [f.slice(SRC.length + 1), f]))('%s is imported by a module of the page', (_name, file) => {
        const name = basename(file);
        const importers = Modules(dirname(file)).filter((m) => readFileSync(m, 'utf8').includes(`import './${name}';`));
        expect(importers.length).toBeGreaterThan(0);
    });

    it('has one stylesheet per view rather than one for the whole page', () => {
        const longest = Math.max(...files.map((f) => readFileSync(f, 'utf8').split('\n').length));
        expect(files.length).toBeGreaterThan(10);
        expect(longest).toBeLessThan(700);
    });

    it.each([
        ['an unclosed rule before another', '.a { color: red;\n.b { color: blue; }\n', /Unclosed block|b \(line 2\)/],
        ['a rule left open at the end', '.a { color: red; }\n.b { color: blue;\n', /Unclosed block/],
    ])('reject %s', (_what, css, fault) => {
        let found = '';
        try {
            found = NestedRules(css, 'probe.css').join('\n');
        } catch (e) {
            found = String(e);
        }
        expect(found).toMatch(fault);
    });
});
