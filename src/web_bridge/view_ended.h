// Listeners that hear each view that stops being the view: replaced by a newer connection, closed, or
// taken down. What a page holds open in the program (an undo gesture) must end with it, since the
// request that would have closed it can no longer arrive. User-interface thread.
#pragma once

class WebView;

// Called while the view still exists; adding the same listener again changes nothing.
using MainShellViewEndedListener = void (*)(const WebView* view);
void AddMainShellViewEndedListener(MainShellViewEndedListener listener);
