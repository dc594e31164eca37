// The structure buttons of one inspected layer (duplicate, spread, delete) and its drag handle: a
// layer dragged onto a cell of the grid moves there, or is copied with Ctrl or Alt held.
// Page main thread.

import { LayerDragText, LayerDragType, type LayerCell, type LayerStructure } from '../app/layer-structure';

export function LayerStructureBar(props: { structure: LayerStructure; cell: () => LayerCell | null; layerId: number }) {
    const run = (f: (cell: LayerCell) => unknown) => {
        const cell = props.cell();
        if (cell) void f(cell);
    };
    return (
        <div class="layer-structure" role="group" aria-label={`Structure of layer ${props.layerId}`}>
            <span
                class="layer-drag-handle"
                draggable={true}
                title="Drag onto a cell of the grid"
                onDragStart={(ev) => {
                    const cell = props.cell();
                    if (!cell || !ev.dataTransfer) return;
                    ev.dataTransfer.setData(LayerDragType, LayerDragText(cell, props.layerId));
                    ev.dataTransfer.effectAllowed = 'copyMove';
                }}
            >
                ⠿
            </span>{' '}
            <button onClick={() => run((c) => props.structure.duplicate(c, props.layerId))}>Duplicate</button>{' '}
            <button onClick={() => run((c) => props.structure.spread(c, props.layerId, null))}>Spread below</button>{' '}
            <button onClick={() => run((c) => props.structure.remove(c, props.layerId))}>Delete</button>
        </div>
    );
}
