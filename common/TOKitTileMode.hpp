#pragma once
// The office core's pixel orders, kept here so that the encoders in common/
// and the core's interface in kit/ share one definition.

/// Byte order of painted pixels, always with premultiplied alpha.
enum TOKitTileMode : int
{
    TOKIT_TILEMODE_RGBA = 0,
    TOKIT_TILEMODE_BGRA = 1,
};
