#pragma once
// The process-wide wire-id counter: every tile image the kit encodes takes the
// next value, and "invalidatetiles:" carries the current one. Used only on
// "qvkit_runloop", so it takes no lock.

#include "common/TileDesc.hpp"

/// The counter's value (0 before the first tile); with increment it first
/// goes up by one, so the first tile of the process gets 1.
inline TileWireId getCurrentWireId(bool increment)
{
    static TileWireId counter = 0;
    if (increment)
        ++counter;
    return counter;
}
