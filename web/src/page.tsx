// The performer's page behind its entry (main.ts): builds the session copy and the views on the
// connection the entry opened, and wires them together. Page main thread.

import { render } from 'solid-js/web';
import { NativeEffectSlots } from './app/native-effect-actions';
import { Actions } from './app/actions';
import { DialogHost } from './app/dialog-host';
import { FallbackFlushMs, FrameBatcher } from './app/frame-batcher';
import { Notices } from './app/notices';
import { ProjectActions } from './app/project-actions';
import { ProjectLoad } from './app/project-load';
import { RecoveryOffer } from './app/recovery-offer';
import { Settings } from './app/settings';
import { PluginLibrary } from './app/plugin-library';
import { LayerInspector } from './app/layer-inspector';
import { TakesPool } from './app/takes-pool';
import { LayerStructure } from './app/layer-structure';
import { WarpMarkers } from './app/warp-markers';
import { ProgramQuestionOf } from './app/program-questions';
import { Ask } from './ui/Menu';
import { SendShellCommand, ShellCommandForKey } from './app/shell-commands';
import { MidiMapModel } from './app/midi-map-actions';
import { StructureActions } from './app/structure-actions';
import { VideoCapture } from './app/video-capture';
import { FileBrowser } from './app/file-browser';
import { Selection } from './app/selection';
import type { BridgeConnection } from './bridge/connection';
import { ProjectFolderOf } from './session/project-title';
import { SessionStore } from './session/session-store';
import { UndoGestures } from './app/undo-gestures';
import { App } from './ui/App';
import { InstallKeyboard, IsTextEntry } from './ui/keyboard';
import { GridController } from './ui/SessionGrid';
import { SessionSignals } from './ui/session-signals';
import { LinkSignal } from './ui/StatusLayer';
import { UndoGesturesContext } from './ui/undo-gestures-context';

/** Longest the page reads kept messages at a time once its grid is drawn. */
const ReleaseSliceMs = 8;

function ForgetLaunchToken(): void {
    // The launch token in the address is spent by the first request; keeping it in the address
    // bar would only put a dead secret into bookmarks and history.
    const url = new URL(window.location.href);
    if (!url.searchParams.has('launch')) return;
    url.searchParams.delete('launch');
    window.history.replaceState(null, '', url.pathname + url.search + url.hash);
}

/**
 * A file dropped anywhere but on a cell would make the browser open it in place of the page, and
 * the performer would lose the grid mid-set; such drops are refused. The cells accept theirs
 * before this runs.
 */
/**
 * The browser's local storage, reached on first use (the first look waits on the disk), or nothing
 * where the browser refuses it (private windows, policies).
 */
function PageStorage(): Pick<Storage, 'getItem' | 'setItem'> {
    let storage: Storage | null | undefined;
    const reach = () => {
        if (storage === undefined) {
            try {
                storage = window.localStorage;
            } catch {
                storage = null;
            }
        }
        return storage;
    };
    return {
        getItem: (key) => reach()?.getItem(key) ?? null,
        setItem: (key, value) => reach()?.setItem(key, value),
    };
}

function RefuseStrayDrops(target: Window): void {
    target.addEventListener('dragover', (ev) => {
        if (ev.defaultPrevented) return;
        ev.preventDefault();
        if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'none';
    });
    target.addEventListener('drop', (ev) => ev.preventDefault());
}

/**
 * Builds the page on the entry's connection, whose messages wait meanwhile. The function returned
 * lets them through, once the entry has put the views in the document: they reach every listener
 * below in their order, and the session document that arrived by then is applied at once instead of
 * a frame later.
 */
export function StartPage(root: HTMLElement, link: BridgeConnection): () => void {
    ForgetLaunchToken();
    const store = new SessionStore();
    const notices = new Notices();
    const actions = new Actions(link, store, notices);
    const structure = new StructureActions(link, store, notices);
    const midiMap = new MidiMapModel(link, notices);
    const gestures = new UndoGestures(link);
    link.onStatus((status) => {
        if (status.state !== 'open') gestures.connectionLost();
    });
    const effects = new NativeEffectSlots(link, actions);
    const batcher = new FrameBatcher(store);
    const dialogs = new DialogHost(link, { projectFolder: () => ProjectFolderOf(store.project.path), storage: PageStorage() });
    const projectFiles = new ProjectActions(link);
    const signals = new SessionSignals(store);
    const project = new ProjectLoad(link, notices);
    const recovery = new RecoveryOffer(link);
    const settings = new Settings(link, notices);
    const library = new PluginLibrary(link, settings, notices);
    const warp = new WarpMarkers(actions);
    // Asking an audio layer for notes, or a MIDI layer for peaks, is how the inspector learns its
    // kind: those refusals are expected and not told to the performer.
    const layers = new LayerInspector({
        send: (type, fields, target) => (type === 'midiClip:get' || type === 'requestLayerWaveform' || type === 'requestLayerWarpState' ? link.request(type, fields) : actions.send(type, fields, target)),
    });
    const takesPool = new TakesPool(link);
    const layerStructure = new LayerStructure((type, fields, target) => actions.send(type, fields, target));
    const shellCommand = (id: number) =>
        void SendShellCommand(link, id).then((outcome) => {
            if (!outcome.ok) notices.push('refusal', `The program did not take the menu command (${outcome.code || 'refused'}).`);
        });
    // The menu's shortcuts: the program's window commands, as its native menu had them.
    document.addEventListener('keydown', (ev) => {
        if (IsTextEntry(ev.target) || ev.repeat) return;
        const command = ShellCommandForKey(ev);
        if (!command) return;
        ev.preventDefault();
        shellCommand(command.id);
    });
    // For scripted use (the browser tests): load a project by its path on the program's machine.
    (window as unknown as { quillvarPage?: object }).quillvarPage = { loadProject: (path: string) => project.load(path) };
    const [linkStatus, setLinkStatus] = LinkSignal();

    const video = new VideoCapture(link);
    link.onMessage((message) => {
        batcher.push(message);
        video.handle(message);
        project.handle(message);
        recovery.handle(message);
        settings.handle(message);
        library.handle(message);
        // Each new session view (a connection, a load) reads the settings afresh.
        if (message.type === 'sessionInit') void settings.refresh();
        warp.handle(message);
        layers.handle(message);
        takesPool.handle(message);
        const asked = ProgramQuestionOf(message);
        if (asked) {
            const answer = (action: string) => void link.request(asked.response, { requestId: asked.requestId, action });
            Ask({
                title: asked.title,
                confirm: asked.confirm.label,
                answer: () => answer(asked.confirm.action),
                alternative: asked.alternative && { label: asked.alternative.label, answer: () => answer(asked.alternative!.action) },
                cancelled: () => answer('cancel'),
            });
        }
        if (message.type === 'infoMessage' && typeof message.text === 'string' && message.text) {
            notices.push('info', message.text);
        }
    });
    link.onStatus((s) => setLinkStatus(s));

    render(() => {
        const grid = new GridController(store, signals, actions);
        grid.layerStructure = layerStructure;
        grid.structure = structure;
        InstallKeyboard(document, grid, actions);
        const files = new FileBrowser(link, dialogs, notices, () => grid.focusedTarget());
        const selection = new Selection(link, store, notices);
        const menu = {
            openProject: () => void project.load(),
            newProject: () =>
                void settings.newSession().then((outcome) => {
                    if (!outcome.ok && outcome.reply?.cancelled !== true) notices.push('refusal', `No new project: ${outcome.code || 'refused'}.`);
                }),
            quit: () => void link.request('windowClose', {}),
            shellCommand: (c: { id: number }) => shellCommand(c.id),
            exportPoolMidi: () => void actions.exportPoolMidi(),
            rebuildSession: () => void selection.rebuild(),
        };
        return (
            <UndoGesturesContext.Provider value={gestures}>
                <App
                    ctx={{ store, signals, actions, grid, structure, midiMap, settings, effects, warp, layers, library, takesPool, layerStructure, files, selection }}
                    notices={notices}
                    link={linkStatus}
                    reconnect={() => link.reconnectNow()}
                    root={root}
                    menu={menu}
                    project={project}
                    dialogs={dialogs}
                    projectFiles={projectFiles}
                    recovery={recovery}
                    video={video}
                />
            </UndoGesturesContext.Provider>
        );
    }, root);
    RefuseStrayDrops(window);
    return () => {
        // The session document is applied at once and drawn. The tracks' and cells' messages that
        // follow it (one per cell) stay kept until the frame that draws the grid has been painted:
        // a kept message costs a push where a handled one costs its parsing and every listener, and
        // in a new tab, handled as they came, they put the grid on the screen a few frames later.
        const keeping = link.releaseMessages((message) => message.type === 'sessionInit');
        batcher.flush();
        if (!keeping) return;
        // A large session's flood is over a thousand messages by then: handled in slices, it leaves
        // the page free to answer between them, as it was when they came one by one.
        const drain = () => {
            const until = performance.now() + ReleaseSliceMs;
            if (link.releaseMessages(() => performance.now() >= until)) setTimeout(drain, 0);
        };
        let released = false;
        const releaseRest = () => {
            if (released) return;
            released = true;
            drain();
        };
        // A task posted from a frame's callback runs once that frame is painted; a hidden page gets
        // no frames, hence the timer.
        requestAnimationFrame(() => setTimeout(releaseRest, 0));
        setTimeout(releaseRest, FallbackFlushMs);
    };
}
