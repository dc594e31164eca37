// The two preferences read before anything else: whether several instances may run and whether the
// start-up messages are Spanish. User-interface thread, first thing at start-up.
#pragma once

struct EarlyPreferences {
    bool allowMultipleInstances = true;
    bool spanish = false;
};

// Reads "allowMultipleAppInstances" and "uiLanguage" from the preferences file (the per-user one, or
// the copy beside the program when there is none). Anything unexpected, a wrongly typed value
// included, gives the defaults for both.
EarlyPreferences ReadEarlyPreferences();
