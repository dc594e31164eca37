// Process-wide flags of the runtime that the foundation reads and the application shell writes.
// Plain atomic reads, safe from any thread including the core thread.
#pragma once

// True from the first step of the shut-down onwards; command pushes are refused from then on.
bool IsAppShuttingDown();
void SetAppShuttingDown(bool shutting_down);
