// A small element builder for the views. Page main thread.

type Attrs = Record<string, string | number | boolean | undefined>;

/** Creates an element; attributes with `false` or `undefined` are left out, `true` sets them empty. */
export function El<K extends keyof HTMLElementTagNameMap>(
    tag: K,
    attrs: Attrs = {},
    ...children: (Node | string)[]
): HTMLElementTagNameMap[K] {
    const el = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs)) {
        if (value === undefined || value === false) continue;
        if (name === 'class') el.className = String(value);
        else el.setAttribute(name, value === true ? '' : String(value));
    }
    el.append(...children);
    return el;
}

/** Sets an attribute only when it changes, so that frequent updates do not touch the DOM. */
export function SetAttr(el: Element, name: string, value: string): void {
    if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

export function SetText(el: Element, text: string): void {
    if (el.textContent !== text) el.textContent = text;
}

/** Linear amplitude to a 0..1 bar length on a 60 dB scale. */
export function MeterFraction(amplitude: number): number {
    if (!(amplitude > 0)) return 0;
    const db = 20 * Math.log10(amplitude);
    return Math.min(1, Math.max(0, (db + 60) / 60));
}

/** A boolean in the form ARIA state attributes take. */
export function AriaBool(value: boolean): 'true' | 'false' {
    return value ? 'true' : 'false';
}
