// Structure edits of the inspected cell's layers: duplicate, delete (one or all in one step),
// spread over the rows below, and a layer dragged onto a cell of the grid. The engine answers with
// the cells' new layer lists; nothing here changes the page's state itself. Page main thread.

import type { RequestOutcome } from '../bridge/connection';
import { SceneIdOf, type JsonObject } from '../bridge/protocol';

export type LayerSender = (type: string, fields: JsonObject, target?: string) => Promise<RequestOutcome>;

export interface LayerCell {
    trackId: number;
    sceneIndex: number;
}

/** The drag data type of a dragged layer: "trackId sceneIndex layerId". */
export const LayerDragType = 'application/x-quillvar-layer';

export class LayerStructure {
    constructor(private readonly send: LayerSender) {}

    private target(cell: LayerCell, layerId: number): JsonObject {
        return { trackId: String(cell.trackId), sceneId: SceneIdOf(cell.sceneIndex), layerId: String(layerId) };
    }

    duplicate(cell: LayerCell, layerId: number): Promise<RequestOutcome> {
        return this.send('layer:duplicate', this.target(cell, layerId), 'Duplicate layer');
    }

    remove(cell: LayerCell, layerId: number): Promise<RequestOutcome> {
        return this.send('layer:delete', this.target(cell, layerId), 'Delete layer');
    }

    /** Layers are named by their own ids, so a slot taken meanwhile by another layer is never hit. */
    removeAll(cell: LayerCell, layerIds: readonly number[]): Promise<RequestOutcome> {
        if (layerIds.length === 1) return this.remove(cell, layerIds[0]);
        return this.send(
            'layer:deleteBatch',
            { trackId: String(cell.trackId), sceneId: SceneIdOf(cell.sceneIndex), layerIds: layerIds.map((id) => `Layer_${id}`) },
            'Delete layers',
        );
    }

    spread(cell: LayerCell, layerId: number, barsPerSlice: number | null): Promise<RequestOutcome> {
        const mode: JsonObject = barsPerSlice === null ? { mode: 'acrossScenesBelow' } : { mode: 'bars', bars: barsPerSlice };
        return this.send('layer:spread', { ...this.target(cell, layerId), ...mode }, 'Spread layer');
    }

    dragTo(from: LayerCell, layerId: number, destTrackId: number, destSceneId: string, copy: boolean): Promise<RequestOutcome> {
        return this.send(
            'layerDnD',
            { srcTrackId: from.trackId, srcSceneId: SceneIdOf(from.sceneIndex), srcLayerId: layerId, destTrackId, destSceneId, copy },
            'Move layer',
        );
    }
}

export function LayerDragText(cell: LayerCell, layerId: number): string {
    return `${cell.trackId} ${cell.sceneIndex} ${layerId}`;
}

export function ParseLayerDrag(text: string): { cell: LayerCell; layerId: number } | null {
    const [t, s, l] = text.split(' ').map(Number);
    return [t, s, l].every((n) => Number.isInteger(n) && n >= 0) ? { cell: { trackId: t, sceneIndex: s }, layerId: l } : null;
}
