// A run of key presses on a fader: where each press moves it, and the undo gesture that makes the
// run one step.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { UndoGestures } from '../../src/app/undo-gestures';
import type { JsonObject } from '../../src/bridge/protocol';
import { FaderKeyValue } from '../../src/ui/MixerView';

class FakeNotifier {
    readonly sent: { type: string; fields: JsonObject }[] = [];
    notify(type: string, fields: JsonObject = {}): boolean {
        this.sent.push({ type, fields });
        return true;
    }
}

describe('a fader key press', () => {
    it('moves a step from the given value, on the step grid, within the range', () => {
        const cases: [string, number, number, number, number, number | null][] = [
            // key, from, min, max, step, to
            ['ArrowUp', 0.5, 0, 1, 0.01, 0.51],
            ['ArrowRight', 0.29, 0, 1, 0.01, 0.3],
            ['ArrowDown', 0.5, 0, 1, 0.01, 0.49],
            ['ArrowLeft', 0, 0, 1, 0.01, 0],
            ['ArrowUp', 1, 0, 1, 0.01, 1],
            ['PageUp', 0.5, 0, 1, 0.01, 0.6],
            ['PageDown', 0.05, 0, 1, 0.01, 0],
            ['Home', 0.7, 0, 1.5, 0.01, 0],
            ['End', 0.7, 0, 1.5, 0.01, 1.5],
            ['ArrowUp', -0.02, -1, 1, 0.02, 0],
            ['ArrowUp', 20, 20, 500, 1, 21],
            ['ArrowDown', -18, -18, 18, 0.5, -18],
            ['a', 0.5, 0, 1, 0.01, null],
        ];
        for (const [key, from, min, max, step, to] of cases) expect(FaderKeyValue(key, from, min, max, step), `${key} from ${from}`).toBe(to);
    });

    it('twenty presses from the page\'s own value land twenty steps on', () => {
        let v = 0.3;
        for (let i = 0; i < 20; i++) v = FaderKeyValue('ArrowUp', v, 0, 1, 0.01)!;
        expect(v).toBe(0.5);
    });
});

describe('the undo gesture of a run of presses', () => {
    afterEach(() => vi.useRealTimers());

    it('brackets a run once, ends it on a pause, on request, or when another control\'s run begins', () => {
        vi.useFakeTimers();
        const link = new FakeNotifier();
        const gestures = new UndoGestures(link, 1000);
        const ended: string[] = [];
        const send = gestures.keyRun(() => ended.push('send'));
        const volume = gestures.keyRun(() => ended.push('volume'));

        for (let i = 0; i < 5; i++) {
            send.press();
            vi.advanceTimersByTime(900);
        }
        expect(link.sent).toEqual([{ type: 'undoGestureBegin', fields: { gestureId: 1 } }]);
        vi.advanceTimersByTime(100);
        expect(link.sent.at(-1)).toEqual({ type: 'undoGestureEnd', fields: { gestureId: 1 } });
        expect(ended).toEqual(['send']);

        // A new run after the pause is a new step; another control's run ends it first.
        send.press();
        volume.press();
        volume.press();
        volume.end();
        volume.end();
        send.end();
        expect(link.sent.slice(2)).toEqual([
            { type: 'undoGestureBegin', fields: { gestureId: 2 } },
            { type: 'undoGestureEnd', fields: { gestureId: 2 } },
            { type: 'undoGestureBegin', fields: { gestureId: 3 } },
            { type: 'undoGestureEnd', fields: { gestureId: 3 } },
        ]);
        expect(ended).toEqual(['send', 'send', 'volume']);
        vi.advanceTimersByTime(5000);
        expect(link.sent).toHaveLength(6);
    });

    it('drops a run whose connection went without its end, and begins the next press afresh', () => {
        vi.useFakeTimers();
        const link = new FakeNotifier();
        const gestures = new UndoGestures(link, 1000);
        const ended: string[] = [];
        const send = gestures.keyRun(() => ended.push('send'));
        send.press();
        gestures.connectionLost();
        expect(ended).toEqual(['send']);
        send.press();
        vi.advanceTimersByTime(1000);
        expect(link.sent).toEqual([
            { type: 'undoGestureBegin', fields: { gestureId: 1 } },
            { type: 'undoGestureBegin', fields: { gestureId: 2 } },
            { type: 'undoGestureEnd', fields: { gestureId: 2 } },
        ]);
        gestures.connectionLost();
        expect(ended).toEqual(['send', 'send']);
    });
});
