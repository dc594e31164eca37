// The REC and LIVE buttons with their state, elapsed time and errors, and the recording settings
// behind a disclosure. Page main thread. Each button shows the recorder's own phase: pressed while
// its job is under way, busy while it starts or stops.

import { createSignal, For, onCleanup, Show } from 'solid-js';
import {
    AudioKbpsChoices,
    AudioTrouble,
    BitrateChoices,
    FormatElapsed,
    FpsChoices,
    IsBusy,
    SizeChoices,
    type VideoCapture,
    type VideoCaptureView,
} from '../app/video-capture';
import { AriaBool } from './dom';
import './VideoCaptureBar.css';

const RecLabels: Record<string, string> = {
    idle: 'REC',
    starting: 'REC…',
    recording: 'Stop REC',
    stopping: 'Saving…',
    saved: 'REC',
    error: 'REC',
};
const LiveLabels: Record<string, string> = {
    idle: 'LIVE',
    starting: 'LIVE…',
    sending: 'Stop LIVE',
    recording: 'Stop LIVE',
    stopping: 'Ending…',
    ended: 'LIVE',
    error: 'LIVE',
};

export function VideoCaptureBar(props: { video: VideoCapture }) {
    const [view, setView] = createSignal<VideoCaptureView>(props.video.current);
    onCleanup(props.video.subscribe(setView));
    props.video.refresh();
    const [open, setOpen] = createSignal(false);
    const [url, setUrl] = createSignal('');
    const [key, setKey] = createSignal('');

    const rec = () => view().rec;
    const live = () => view().live;
    const settings = () => view().settings;
    const pick = (key: keyof VideoCaptureView['settings'], value: number | boolean) =>
        void props.video.configure({ [key]: value });

    return (
        <div class="video-capture" role="group" aria-label="Video recording and live stream">
            <button
                type="button"
                class="video-rec"
                data-phase={rec().phase}
                aria-pressed={AriaBool(IsBusy(rec().phase))}
                disabled={rec().phase === 'stopping' || IsBusy(live().phase)}
                onClick={() => props.video.toggleRecording()}
            >
                {RecLabels[rec().phase] ?? 'REC'}
            </button>
            <Show when={rec().phase === 'recording' || rec().phase === 'starting'}>
                <span class="video-elapsed" aria-label="Recording time">
                    {FormatElapsed(rec().elapsedMs)}
                </span>
                <button type="button" class="video-cancel" onClick={() => props.video.cancelRecording()}>
                    Discard
                </button>
                <Show when={AudioTrouble(rec())}>
                    <span class="video-error" role="status" aria-label="Recording audio">
                        {AudioTrouble(rec())}
                    </span>
                </Show>
            </Show>
            <Show when={rec().phase === 'saved'}>
                <span class="video-saved" title={rec().path}>
                    Saved {rec().path.split('/').pop()}
                </span>
            </Show>
            <Show when={rec().error}>
                <span class="video-error" role="status">
                    {rec().error}
                </span>
            </Show>
            <button
                type="button"
                class="video-live"
                data-phase={live().phase}
                aria-pressed={AriaBool(IsBusy(live().phase))}
                disabled={live().phase === 'stopping' || IsBusy(rec().phase)}
                onClick={() => props.video.toggleLive(url(), key())}
            >
                {LiveLabels[live().phase] ?? 'LIVE'}
            </button>
            <Show when={IsBusy(live().phase)}>
                <span class="video-elapsed" aria-label="Live time">
                    {FormatElapsed(live().elapsedMs)}
                </span>
            </Show>
            <Show when={live().error}>
                <span class="video-error" role="status">
                    {live().error}
                </span>
            </Show>
            <button type="button" class="video-settings-toggle" aria-expanded={AriaBool(open())} onClick={() => setOpen(!open())}>
                Video settings
            </button>
            <Show when={open()}>
                <div class="video-settings">
                    <label>
                        Size
                        <select value={settings().videoCaptureSize} onChange={(e) => pick('videoCaptureSize', Number(e.currentTarget.value))}>
                            <For each={SizeChoices}>{([v, text]) => <option value={v} selected={settings().videoCaptureSize === v}>{text}</option>}</For>
                        </select>
                    </label>
                    <label>
                        Frame rate
                        <select value={settings().videoCaptureFps} onChange={(e) => pick('videoCaptureFps', Number(e.currentTarget.value))}>
                            <For each={FpsChoices}>{(v) => <option value={v} selected={settings().videoCaptureFps === v}>{v} fps</option>}</For>
                        </select>
                    </label>
                    <label>
                        Video bit rate
                        <select
                            value={settings().videoCaptureBitrateMbps}
                            onChange={(e) => pick('videoCaptureBitrateMbps', Number(e.currentTarget.value))}
                        >
                            <For each={BitrateChoices}>
                                {(v) => <option value={v} selected={settings().videoCaptureBitrateMbps === v}>{v} Mbit/s</option>}
                            </For>
                        </select>
                    </label>
                    <label>
                        <input
                            type="checkbox"
                            checked={settings().videoCaptureAudio}
                            onChange={(e) => pick('videoCaptureAudio', e.currentTarget.checked)}
                        />
                        Record the master output
                    </label>
                    <label>
                        Audio bit rate
                        <select
                            value={settings().videoCaptureAudioKbps}
                            onChange={(e) => pick('videoCaptureAudioKbps', Number(e.currentTarget.value))}
                        >
                            <For each={AudioKbpsChoices}>
                                {(v) => <option value={v} selected={settings().videoCaptureAudioKbps === v}>{v} kbit/s</option>}
                            </For>
                        </select>
                    </label>
                    <span class="video-folder" title={settings().videoCaptureDirectory}>
                        {settings().videoCaptureDirectory || 'Videos/Quillvar'}
                    </span>
                    <button type="button" onClick={() => props.video.browseFolder()}>
                        Choose folder…
                    </button>
                    <button type="button" onClick={() => props.video.openFolder()}>
                        Open folder
                    </button>
                    <label>
                        Live ingest address
                        <input
                            type="url"
                            class="video-live-url"
                            placeholder="rtmps://…/live2"
                            autocomplete="off"
                            value={url()}
                            onInput={(e) => setUrl(e.currentTarget.value)}
                        />
                    </label>
                    <label>
                        Stream key
                        <input
                            type="password"
                            class="video-live-key"
                            autocomplete="off"
                            value={key()}
                            onInput={(e) => setKey(e.currentTarget.value)}
                        />
                    </label>
                </div>
            </Show>
        </div>
    );
}
