#pragma once
// Start-up wiring of the host's callbacks: what the kit hands the office core on
// "qvkit_runloop" before the core's main loop, and the clipboard rendering that the
// process exit runs. Set up on "main" before the first kit starts.

struct KitHostServices;
class TOKit;

/// Hands the office the save-as and show-in-folder callbacks, the clipboard table and
/// the file-open table, in that order.
void installHostCallbacks(TOKit& office);

/// Makes services install the host's callbacks and the process exit render the clipboard.
void connectHostCallbacks(KitHostServices& services);
