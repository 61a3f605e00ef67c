#pragma once
// The tab hover card's image: its metrics at a DPI and the drawing of the label and
// the letterboxed thumbnail into a new top-down 32-bit bitmap. "main" only.

#include <string>

#include "platform/win32/Types.hpp"

struct HoverCardState;

/// Lengths of the card in device pixels.
struct HoverCardMetrics
{
    int border = 1;
    int spacing = 8;
    int thumbnailWidth = 240;
    int thumbnailHeight = 135;
    int line = 16;
    int radius = 4;
    int gap = 2;
    int dpi = 96;

    static HoverCardMetrics forDpi(int dpi);
    /// Border plus spacing: where the content starts.
    int inset() const { return border + spacing; }
    int width() const { return 2 * inset() + thumbnailWidth; }
    int height() const { return 2 * inset() + spacing + line + thumbnailHeight; }
    /// The label box and the thumbnail area's top-left corner.
    Platform::RECT labelBox() const;
    Platform::POINT thumbnailOrigin() const { return { inset(), inset() + line + spacing }; }
};

/// Draws the card in the state's colours; null when the bitmap or its device context
/// cannot be made. A thumbnail that does not decode leaves the area in its background.
Platform::HBITMAP drawHoverCard(const HoverCardMetrics& metrics, const std::string& label,
                                const std::string& thumbnailPng, const HoverCardState& colours);
