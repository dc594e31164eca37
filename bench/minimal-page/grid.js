// The benchmark's peer page: the least a page can do with the program's session. It connects to the
// program's WebSocket, asks for the session as the performer's page does, and draws every cell of
// the grid as plain elements with the track's and the cell's state as text, each message applied to
// the elements it names as it arrives. It can drop a file into a cell, launch a scene and start the
// transport, so that the benchmark can make tracks play on it too. Page main thread.
'use strict';

const socket = new WebSocket(`ws://${location.host}/bridge`);
const grid = document.querySelector('.grid');
const transportText = document.querySelector('.transport-text');
/** Tracks by their reference ("t1"): state and elements. */
let tracks = new Map();
let scenes = [];
let requestNumber = 0;

function Send(type, fields = {}) {
  socket.send(JSON.stringify({ ...fields, type, _hostBridgeRequestId: `m${++requestNumber}` }));
}

function Div(className, text) {
  const div = document.createElement('div');
  div.className = className;
  if (text !== undefined) div.textContent = text;
  return div;
}

function CellState(track, scene, cell) {
  const here = track.currentScene === scene;
  if (track.isRecording && here) return 'recording';
  if (track.triggeredPlay && track.pendingCellScene === scene) return 'queued';
  if (cell.layers === 0) return 'empty';
  return track.isPlaying && here ? 'playing' : 'stopped';
}

function DrawCell(track, scene) {
  const cell = track.cells[scene];
  const state = CellState(track, scene, cell);
  if (cell.element.dataset.state === state) return;
  cell.element.dataset.state = state;
  cell.state.textContent = state;
}

function DropInto(track, scene, ev) {
  ev.preventDefault();
  const file = ev.dataTransfer?.files[0];
  if (!file) return;
  const reader = new FileReader();
  reader.onload = () =>
    Send('addAudioClipFromDrop', { where: 'drop', trackId: track.ref, sceneId: scenes[scene].id, fileName: file.name, dataUrl: reader.result });
  reader.readAsDataURL(file);
}

function Build(doc) {
  tracks = new Map();
  scenes = Array.isArray(doc.scenes) ? doc.scenes : [];
  const list = Array.isArray(doc.tracks) ? doc.tracks : [];
  grid.replaceChildren();
  grid.style.gridTemplateColumns = `8em repeat(${list.length}, minmax(7em, 1fr))`;
  grid.style.gridTemplateRows = `3em repeat(${scenes.length}, minmax(3em, 1fr))`;
  grid.append(Div('corner', 'Scenes'));
  for (const item of list) {
    const head = Div('track-head');
    head.dataset.track = item.id;
    const name = Div('track-name', item.name ?? item.id);
    const meter = Div('track-meter', '');
    head.append(name, meter);
    grid.append(head);
    tracks.set(item.id, {
      ref: item.id,
      isPlaying: false,
      isRecording: false,
      triggeredPlay: false,
      pendingCellScene: -1,
      currentScene: typeof item.currentScene === 'number' ? item.currentScene : 0,
      meter,
      peak: '',
      cells: [],
    });
  }
  scenes.forEach((scene, s) => {
    const head = Div('scene-head', scene.name || scene.id);
    const launch = document.createElement('button');
    launch.textContent = '▶';
    launch.setAttribute('aria-label', `Launch scene ${scene.name || scene.id}`);
    launch.onclick = () => Send('fireScene', { sceneId: scene.id });
    head.prepend(launch);
    grid.append(head);
    for (const track of tracks.values()) {
      const element = Div('cell');
      element.dataset.track = track.ref;
      element.dataset.scene = scene.id;
      element.dataset.state = 'empty';
      const fire = document.createElement('button');
      fire.className = 'cell-fire';
      fire.tabIndex = s === 0 && track === tracks.values().next().value ? 0 : -1;
      fire.textContent = '▶';
      fire.onclick = () => Send('fireCell', { trackId: track.ref, sceneId: scene.id });
      const label = Div('cell-label', '');
      const state = document.createElement('span');
      state.textContent = 'empty';
      element.append(fire, label, state);
      element.ondragover = (ev) => ev.preventDefault();
      element.ondrop = (ev) => DropInto(track, s, ev);
      track.cells.push({ element, label, state, layers: 0 });
      grid.append(element);
    }
  });
}

function Handle(message) {
  switch (message.type) {
    case 'sessionInit':
      Build(message);
      break;
    case 'sceneLayersChanged': {
      const track = tracks.get(message.trackId);
      const scene = scenes.findIndex((s) => s.id === message.sceneId);
      if (!track || scene < 0) break;
      const layers = Array.isArray(message.layers) ? message.layers : [];
      const cell = track.cells[scene];
      cell.layers = layers.length;
      cell.label.textContent = layers[0]?.clipName ?? '';
      DrawCell(track, scene);
      break;
    }
    case 'trackState': {
      const track = tracks.get(message.trackId);
      if (!track) break;
      for (const [key, from] of [
        ['isPlaying', 'isPlaying'],
        ['isRecording', 'isRecording'],
        ['triggeredPlay', 'isTriggeredForPlaying'],
        ['pendingCellScene', 'pendingCellScene'],
        ['currentScene', 'currentScene'],
      ]) {
        if (message[from] !== undefined) track[key] = message[from];
      }
      for (let s = 0; s < track.cells.length; s++) DrawCell(track, s);
      break;
    }
    case 'stateChanged':
      transportText.textContent = `${message.isPlaying ?? message.playing ? 'playing' : 'stopped'} ${(message.bar ?? 0) + 1}.${(message.beat ?? 0) + 1} ${Math.round(message.bpm ?? 0)} BPM`;
      break;
    case 'trackMeters':
      for (const level of Array.isArray(message.levels) ? message.levels : []) {
        const track = tracks.get(level.trackId);
        if (!track) continue;
        const peak = level.peak > 0 ? `${Math.round(20 * Math.log10(level.peak))} dB` : '';
        if (peak !== track.peak) track.meter.textContent = track.peak = peak;
      }
      break;
    default:
      break;
  }
}

socket.onopen = () => Send('getSession');
socket.onmessage = (ev) => Handle(JSON.parse(ev.data));

document.querySelector('.transport-play').onclick = () => Send('transportPlay');
document.querySelector('.transport-stop').onclick = () => Send('transportStop');
// A file dropped anywhere else would replace the page.
window.addEventListener('dragover', (ev) => ev.preventDefault());
window.addEventListener('drop', (ev) => ev.preventDefault());

// The arrow keys move the focus through the cells, as on the performer's page.
document.addEventListener('keydown', (ev) => {
  const from = document.activeElement?.closest('.cell');
  const step = { ArrowRight: [1, 0], ArrowLeft: [-1, 0], ArrowDown: [0, 1], ArrowUp: [0, -1] }[ev.key];
  if (!from || !step) return;
  ev.preventDefault();
  const refs = [...tracks.keys()];
  const t = refs.indexOf(from.dataset.track) + step[0];
  const s = scenes.findIndex((x) => x.id === from.dataset.scene) + step[1];
  const to = tracks.get(refs[t])?.cells[s];
  if (!to) return;
  from.querySelector('.cell-fire').tabIndex = -1;
  const fire = to.element.querySelector('.cell-fire');
  fire.tabIndex = 0;
  fire.focus();
});
