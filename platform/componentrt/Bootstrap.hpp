// Bootstrap variables of the office core. The stand-in knows one: BRAND_BASE_DIR, the file URL
// of the office's installation folder (by default the running program's folder).
#pragma once

#include "platform/componentrt/RtlString.hpp"

extern "C" {
// Replaces each "$BRAND_BASE_DIR" or "${BRAND_BASE_DIR}" in the text by the variable's value;
// other text stays as it is.
COMPONENTRT_PUBLIC void rtl_bootstrap_expandMacros(rtl_uString** macro);
COMPONENTRT_PUBLIC void rtl_bootstrap_set(rtl_uString* name, rtl_uString* value);
}
