// Dragging a whole cell onto another in the grid: the dragged cell travels as its track and scene
// references under a type of its own, so a file drop and a cell drop never mistake each other. A
// drop moves the cell (swapping with a cell that holds layers); with Ctrl or Alt held it copies.
// Page main thread.

import { LayerDragType } from '../app/layer-structure';

/** The drag data type of a dragged cell: "trackRef sceneId". */
export const CellDragType = 'application/x-quillvar-cell';

export interface DraggedCell {
    track: string;
    scene: string;
}

export function StartCellDrag(ev: DragEvent, cell: DraggedCell): void {
    if (!ev.dataTransfer) return;
    ev.dataTransfer.setData(CellDragType, `${cell.track} ${cell.scene}`);
    ev.dataTransfer.effectAllowed = 'copyMove';
}

export function CarriesCell(ev: DragEvent): boolean {
    return ev.dataTransfer !== null && ev.dataTransfer !== undefined && [...ev.dataTransfer.types].includes(CellDragType);
}

export function DraggedCellOf(ev: DragEvent): DraggedCell | null {
    const text = ev.dataTransfer?.getData(CellDragType) ?? '';
    const [track, scene] = text.split(' ');
    return track && scene ? { track, scene } : null;
}

export function CopiesCell(ev: DragEvent): boolean {
    return ev.ctrlKey || ev.altKey;
}

/** A layer of the inspector dragged onto a cell (its data type is the layer structure's). */
export function CarriesLayer(ev: DragEvent): boolean {
    return ev.dataTransfer !== null && ev.dataTransfer !== undefined && [...ev.dataTransfer.types].includes(LayerDragType);
}
