#pragma once
// The tab strip of a tabbed window: what the host tells the strip page. "main" only.

struct WindowState;

/// Updates the strip band's visibility and sends the page the window's tabs.
void syncTabStrip(WindowState& window);
