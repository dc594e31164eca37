import { describe, expect, it } from 'vitest';
import { AudioTrouble, FormatElapsed, IsBusy, VideoCapture } from '../../src/app/video-capture';
import type { JsonObject } from '../../src/bridge/protocol';

function Recorder() {
    const sent: { type: string; fields: JsonObject }[] = [];
    const video = new VideoCapture({
        request: (type: string, fields: JsonObject = {}) => {
            sent.push({ type, fields });
            return Promise.resolve({ ok: true, type });
        },
    });
    return { video, sent };
}

describe('video capture', () => {
    it('follows the program state messages and toggles by phase', () => {
        const { video, sent } = Recorder();
        video.toggleRecording();
        expect(sent.at(-1)?.type).toBe('videoCapture:start');
        video.handle({ type: 'videoCaptureState', phase: 'recording', path: '/v/a.mp4', error: '', elapsedMs: 61000 });
        expect(video.current.rec.phase).toBe('recording');
        expect(FormatElapsed(video.current.rec.elapsedMs)).toBe('1:01');
        video.toggleRecording();
        expect(sent.at(-1)?.type).toBe('videoCapture:stop');
        // A refusal keeps the last file and shows its text.
        video.handle({ type: 'videoCaptureState', phase: 'error', error: 'Stop YouTube LIVE before starting local REC' });
        expect(video.current.rec).toMatchObject({ phase: 'error', path: '/v/a.mp4', error: 'Stop YouTube LIVE before starting local REC' });
        expect(video.handle({ type: 'transport' })).toBe(false);
    });

    it('starts the live stream with trimmed address and key and stops it while sending', () => {
        const { video, sent } = Recorder();
        video.toggleLive(' rtmps://a.b.test/live2 ', ' key-1 ');
        expect(sent.at(-1)).toEqual({ type: 'youtubeLive:start', fields: { url: 'rtmps://a.b.test/live2', streamKey: 'key-1' } });
        video.handle({ type: 'youtubeLiveState', phase: 'sending', error: '', elapsedMs: 0 });
        expect(IsBusy(video.current.live.phase)).toBe(true);
        video.toggleLive('', '');
        expect(sent.at(-1)?.type).toBe('youtubeLive:stop');
        video.handle({ type: 'youtubeLiveState', phase: 'bogus' });
        expect(video.current.live.phase).toBe('idle');
    });

    it('configures with the full settings and stores a picked folder', () => {
        const { video, sent } = Recorder();
        video.handle({
            type: 'videoCaptureSettings',
            videoCaptureDirectory: '/v',
            videoCaptureSize: 1,
            videoCaptureFps: 60,
            videoCaptureBitrateMbps: 32,
            videoCaptureAudio: false,
            videoCaptureAudioKbps: 256,
        });
        void video.configure({ videoCaptureFps: 30 });
        expect(sent.at(-1)).toEqual({
            type: 'videoCapture:configure',
            fields: {
                videoCaptureDirectory: '/v',
                videoCaptureSize: 1,
                videoCaptureFps: 30,
                videoCaptureBitrateMbps: 32,
                videoCaptureAudio: false,
                videoCaptureAudioKbps: 256,
            },
        });
        video.handle({ type: 'videoCaptureFolderSelected', path: '/new' });
        expect(sent.at(-1)?.fields.videoCaptureDirectory).toBe('/new');
    });

    it('says while recording what the master audio lost', () => {
        const { video } = Recorder();
        video.handle({ type: 'videoCaptureState', phase: 'recording', path: '/v/a.mp4', error: '', elapsedMs: 1000 });
        expect(AudioTrouble(video.current.rec)).toBe('');
        const cases: [number, number, string][] = [
            [1, 0, '1 audio block lost'],
            [3, 0, '3 audio blocks lost'],
            [0, 1, 'audio stopped once'],
            [2, 4, '2 audio blocks lost, audio stopped 4 times'],
        ];
        for (const [audioBlocksDropped, audioResyncs, text] of cases) {
            video.handle({ type: 'videoCaptureState', phase: 'recording', path: '/v/a.mp4', error: '', elapsedMs: 2000, audioBlocksDropped, audioResyncs });
            expect(video.current.rec).toMatchObject({ audioBlocksDropped, audioResyncs });
            expect(AudioTrouble(video.current.rec)).toBe(text);
        }
    });
});
