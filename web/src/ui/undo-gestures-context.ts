// Where the page's controls find the undo gestures that make a run of edits one step. Absent (a
// view mounted on its own in a test), a control edits without them. Page main thread.

import { createContext } from 'solid-js';
import type { UndoGestures } from '../app/undo-gestures';

export const UndoGesturesContext = createContext<UndoGestures | undefined>(undefined);
