#pragma once
// Internal to the stand-in: the makers of the classes that coCreateInstance knows.

#include "platform/win32/Com.hpp"

namespace Platform::Detail
{
HRESULT makeFileOpenDialog(REFIID riid, void** object);
HRESULT makeFileSaveDialog(REFIID riid, void** object);
HRESULT makeImagingFactory(REFIID riid, void** object);
} // namespace Platform::Detail
