// Short messages for the performer: refused requests, engine information. Page main thread.
// Each notice disappears by itself after a while; the newest few are kept.

export type NoticeKind = 'refusal' | 'info';

export interface Notice {
    id: number;
    kind: NoticeKind;
    text: string;
}

type Listener = (notices: readonly Notice[]) => void;

export class Notices {
    private items: Notice[] = [];
    private nextId = 0;
    private readonly listeners = new Set<Listener>();

    constructor(
        private readonly lifetimeMs = 6000,
        private readonly maxShown = 4,
    ) {}

    subscribe(listener: Listener): () => void {
        this.listeners.add(listener);
        listener(this.items);
        return () => this.listeners.delete(listener);
    }

    get current(): readonly Notice[] {
        return this.items;
    }

    push(kind: NoticeKind, text: string): Notice {
        const notice: Notice = { id: ++this.nextId, kind, text };
        this.items = [...this.items, notice].slice(-this.maxShown);
        setTimeout(() => this.dismiss(notice.id), this.lifetimeMs);
        this.emit();
        return notice;
    }

    dismiss(id: number): void {
        const next = this.items.filter((n) => n.id !== id);
        if (next.length === this.items.length) return;
        this.items = next;
        this.emit();
    }

    private emit(): void {
        for (const listener of this.listeners) listener(this.items);
    }
}
